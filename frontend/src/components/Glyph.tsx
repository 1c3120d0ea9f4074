// Small line icons drawn inline, so that no symbol depends on an emoji or
// symbol font being installed (without one they render as empty boxes).
import type { CSSProperties, ReactElement } from 'react';

export type GlyphName =
  | 'agent'
  | 'skill'
  | 'command'
  | 'rule'
  | 'config'
  | 'folder'
  | 'page'
  | 'lock'
  | 'stopwatch'
  | 'collections'
  | 'copy'
  | 'hexagon'
  | 'add'
  | 'diamond';

const paths: Record<GlyphName, ReactElement> = {
  // robot head
  agent: (
    <>
      <rect x="3" y="5" width="10" height="8" rx="2" />
      <path d="M8 2.5V5M6 8.5h.01M10 8.5h.01M6.5 11h3" />
    </>
  ),
  // lightning
  skill: <path d="M9 1.5 3.5 9H8l-1 5.5L12.5 7H8z" />,
  // speech balloon
  command: <path d="M2.5 3.5h11v7h-6l-3 2.5v-2.5h-2z" />,
  // clipboard
  rule: (
    <>
      <rect x="3.5" y="3" width="9" height="11" rx="1" />
      <path d="M6 2h4v2H6zM5.5 7.5h5M5.5 10h5" />
    </>
  ),
  // gear
  config: (
    <>
      <circle cx="8" cy="8" r="2.2" />
      <path d="M8 1.8v2M8 12.2v2M1.8 8h2M12.2 8h2M3.6 3.6 5 5M11 11l1.4 1.4M3.6 12.4 5 11M11 5l1.4-1.4" />
    </>
  ),
  folder: <path d="M1.8 4.2h4.4l1.4 1.6h6.6v7.4H1.8z" />,
  page: (
    <>
      <path d="M3.5 1.8h6l3 3v9.4h-9z" />
      <path d="M9.5 1.8v3h3" />
    </>
  ),
  lock: (
    <>
      <rect x="3.5" y="7" width="9" height="7" rx="1" />
      <path d="M5.5 7V5a2.5 2.5 0 0 1 5 0v2" />
    </>
  ),
  stopwatch: (
    <>
      <circle cx="8" cy="9" r="5" />
      <path d="M8 9V6.5M6.5 2h3M8 2v2" />
    </>
  ),
  collections: (
    <>
      <rect x="2" y="4" width="9" height="9" rx="1" />
      <path d="M5 2.5h8.5V11" />
    </>
  ),
  hexagon: <path d="M8 1.5 13.6 4.75v6.5L8 14.5 2.4 11.25v-6.5z" />,
  add: (
    <>
      <circle cx="8" cy="8" r="6" />
      <path d="M8 5v6M5 8h6" />
    </>
  ),
  diamond: <path d="M8 2 14 8 8 14 2 8z" />,
  copy: (
    <>
      <rect x="5" y="5" width="8.5" height="8.5" rx="1" />
      <path d="M3 10.5H2.5V2.5h8V3" />
    </>
  ),
};

export function Glyph({ name, size = 12, style, title }: { name: GlyphName; size?: number; style?: CSSProperties; title?: string }) {
  return (
    <svg
      data-glyph={name}
      width={size}
      height={size}
      viewBox="0 0 16 16"
      fill="none"
      stroke="currentColor"
      strokeWidth={1.4}
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden={title ? undefined : true}
      role={title ? 'img' : undefined}
      style={{ flexShrink: 0, verticalAlign: 'middle', ...style }}
    >
      {title && <title>{title}</title>}
      {paths[name]}
    </svg>
  );
}
