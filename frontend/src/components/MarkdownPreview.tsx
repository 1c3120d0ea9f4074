// Rendered view of Markdown text: the leading frontmatter block is dropped,
// marked turns the rest into HTML, and DOMPurify sanitises that HTML before
// it reaches the page, so nothing in a file can run script. Links never
// navigate the page: web addresses open in the default browser, the rest do
// nothing.
import DOMPurify from 'dompurify';
import { marked } from 'marked';
import { useMemo, type MouseEvent } from 'react';
import { api } from '../bridge';
import { stripFrontmatter } from '../lib/editorText';
import '../styles/preview.css';

export interface MarkdownPreviewProps {
  content: string;
  theme: 'dark' | 'light' | string;
}

export function renderMarkdown(content: string): string {
  const html = marked.parse(stripFrontmatter(content), { async: false });
  return DOMPurify.sanitize(html).trim();
}

// Keeps a click on a link inside the page; http and https addresses go to
// the default browser.
export function guardLinkClick(event: MouseEvent<HTMLElement>, open: (url: string) => void): void {
  const target = event.target as Element | null;
  const link = target?.closest?.('a[href]') as HTMLAnchorElement | null;
  if (!link) return;
  const href = link.getAttribute('href') ?? '';
  if (href.startsWith('#')) return;
  event.preventDefault();
  if (/^https?:\/\//i.test(href)) open(href);
}

export function MarkdownPreview({ content, theme }: MarkdownPreviewProps) {
  const html = useMemo(() => renderMarkdown(content), [content]);
  return (
    <div
      data-testid="markdown-preview"
      className={`qb-preview${theme === 'light' ? ' qb-preview-light' : ''}`}
      onClick={(e) => guardLinkClick(e, (url) => void api.OpenURL(url).catch(() => undefined))}
      onAuxClick={(e) => guardLinkClick(e, (url) => void api.OpenURL(url).catch(() => undefined))}
    >
      <div data-testid="skill-content" className="qb-preview-body" dangerouslySetInnerHTML={{ __html: html }} />
    </div>
  );
}
