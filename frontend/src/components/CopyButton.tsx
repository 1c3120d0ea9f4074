// A small bordered "Copy" button that puts a text on the clipboard and reads
// "Copied" for a moment. Falls back to a hidden text area where the
// asynchronous clipboard is not offered (insecure origins, older web views).
import { useEffect, useRef, useState } from 'react';

export const COPIED_MS = 1500;

async function copyText(text: string): Promise<boolean> {
  try {
    if (navigator.clipboard?.writeText) {
      await navigator.clipboard.writeText(text);
      return true;
    }
  } catch {
    // try the fallback
  }
  const area = document.createElement('textarea');
  area.value = text;
  area.setAttribute('readonly', '');
  area.style.position = 'fixed';
  area.style.opacity = '0';
  document.body.appendChild(area);
  area.select();
  let ok = false;
  try {
    ok = document.execCommand('copy');
  } catch {
    ok = false;
  }
  area.remove();
  return ok;
}

interface Props {
  text: string;
  testId: string;
  disabled?: boolean;
}

export function CopyButton({ text, testId, disabled }: Props) {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(
    () => () => {
      if (timer.current) clearTimeout(timer.current);
    },
    [],
  );
  return (
    <button
      className="qb-bordered-btn qb-sync-copy"
      data-testid={testId}
      disabled={disabled || text === ''}
      onClick={() => {
        void copyText(text).then((ok) => {
          if (!ok) return;
          setCopied(true);
          if (timer.current) clearTimeout(timer.current);
          timer.current = setTimeout(() => setCopied(false), COPIED_MS);
        });
      }}
    >
      {copied ? 'Copied' : 'Copy'}
    </button>
  );
}
