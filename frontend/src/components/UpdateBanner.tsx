// Announces a newer release with a download link and a dismiss button.
import type { UpdateInfo } from '../types';
import { Glyph } from './Glyph';

export const UPDATE_BANNER_H = 31;

interface Props {
  info: UpdateInfo;
  onDownload: (url: string) => void;
  onDismiss: () => void;
}

export function UpdateBanner({ info, onDownload, onDismiss }: Props) {
  const link = {
    background: 'none',
    border: 'none',
    color: 'var(--accent)',
    textDecoration: 'underline',
    cursor: 'pointer',
    fontSize: 12,
    fontFamily: 'inherit',
  } as const;
  return (
    <div
      data-testid="update-banner"
      style={{
        height: UPDATE_BANNER_H,
        flexShrink: 0,
        background: 'var(--accent-dim)',
        fontSize: 12,
        display: 'flex',
        alignItems: 'center',
        justifyContent: 'center',
        gap: 6,
        position: 'relative',
      }}
    >
      <span>Quill Bay {info.latestVersion} is available</span>
      <span>{'\u2014'}</span>
      <button data-testid="update-download" style={link} onClick={() => onDownload(info.downloadURL)}>
        Download
      </button>
      <button
        data-testid="update-dismiss"
        title="Dismiss"
        aria-label="Dismiss"
        onClick={onDismiss}
        style={{ ...link, textDecoration: 'none', color: 'var(--text-2)', position: 'absolute', right: 12 }}
      >
        <Glyph name="close" size={10} />
      </button>
    </div>
  );
}
