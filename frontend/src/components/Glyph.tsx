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
  | 'diamond'
  | 'warning'
  | 'close'
  | 'refresh'
  | 'sync'
  | 'check'
  | 'chevron-down'
  | 'chevron-right'
  | 'cloud'
  | 'link'
  | 'checkbox'
  | 'circle'
  | 'diamond-dot'
  | 'triangle-half'
  | 'bullseye'
  | 'fisheye'
  | 'diamond-solid'
  | 'triangle'
  | 'circle-half';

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
  warning: (
    <>
      <path d="M8 2 14.5 13.5h-13z" />
      <path d="M8 6.5v3.2M8 11.6h.01" />
    </>
  ),
  close: <path d="M4 4l8 8M12 4l-8 8" />,
  // anticlockwise open circle with its arrow head
  refresh: (
    <>
      <path d="M3.5 8a4.5 4.5 0 1 0 1.3-3.2" />
      <path d="M4.5 2v3h3" />
    </>
  ),
  // clockwise, for work in progress
  sync: (
    <>
      <path d="M12.5 8a4.5 4.5 0 1 1-1.3-3.2" />
      <path d="M11.5 2v3h-3" />
    </>
  ),
  check: <path d="M3 8.5 6.5 12 13 4.5" />,
  'chevron-down': <path d="M2.5 5h11L8 11.5z" fill="currentColor" stroke="none" />,
  'chevron-right': <path d="M5 2.5v11L11.5 8z" fill="currentColor" stroke="none" />,
  cloud: <path d="M4.5 12.5h7a3 3 0 0 0 .3-6 4 4 0 0 0-7.6 1A2.5 2.5 0 0 0 4.5 12.5z" />,
  link: (
    <>
      <path d="M7 9a2.5 2.5 0 0 0 3.5 0l2.2-2.2a2.5 2.5 0 0 0-3.5-3.5L8.3 4.2" />
      <path d="M9 7a2.5 2.5 0 0 0-3.5 0L3.3 9.2a2.5 2.5 0 0 0 3.5 3.5l.9-.9" />
    </>
  ),
  checkbox: (
    <>
      <rect x="3" y="3" width="10" height="10" rx="1.5" />
      <path d="M5.5 8.2 7.3 10 10.5 6" />
    </>
  ),
  circle: <circle cx="8" cy="8" r="5" />,
  // The tools' marks (the back end names them by character).
  'diamond-dot': (
    <>
      <path d="M8 2 14 8 8 14 2 8z" />
      <path d="M8 5.5 10.5 8 8 10.5 5.5 8z" fill="currentColor" stroke="none" />
    </>
  ),
  'triangle-half': (
    <>
      <path d="M8 2.5 14 13.5H2z" />
      <path d="M8 2.5v11H2z" fill="currentColor" stroke="none" />
    </>
  ),
  bullseye: (
    <>
      <circle cx="8" cy="8" r="5.5" />
      <circle cx="8" cy="8" r="2.5" />
    </>
  ),
  fisheye: (
    <>
      <circle cx="8" cy="8" r="5.5" />
      <circle cx="8" cy="8" r="2.8" fill="currentColor" stroke="none" />
    </>
  ),
  'diamond-solid': <path d="M8 2 14 8 8 14 2 8z" fill="currentColor" />,
  triangle: <path d="M8 2.5 14 13.5H2z" fill="currentColor" />,
  'circle-half': (
    <>
      <circle cx="8" cy="8" r="5.5" />
      <path d="M8 2.5a5.5 5.5 0 0 0 0 11z" fill="currentColor" stroke="none" />
    </>
  ),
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

// The character a tool's mark is named by (from the back end's tool list)
// and the glyph that draws it; an unknown one gets a plain circle.
const TOOL_MARKS: Record<string, GlyphName> = {
  '\u2B21': 'hexagon',
  '\u25C7': 'diamond',
  '\u25C8': 'diamond-dot',
  '\u25ED': 'triangle-half',
  '\u25CE': 'bullseye',
  '\u25C9': 'fisheye',
  '\u25C6': 'diamond-solid',
  '\u25B2': 'triangle',
  '\u25D0': 'circle-half',
  '\u25CB': 'circle',
};

export function toolGlyph(icon: string): GlyphName {
  return TOOL_MARKS[icon] ?? 'circle';
}

export function ToolIcon({ icon, size = 11, style }: { icon: string; size?: number; style?: CSSProperties }) {
  return <Glyph name={toolGlyph(icon)} size={size} style={style} />;
}
