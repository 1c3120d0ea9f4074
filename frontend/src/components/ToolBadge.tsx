// The small coloured label of one tool (icon and name), as the editor header
// and the metadata panel show it.
import type { CSSProperties } from 'react';
import { toolMeta } from '../lib/format';
import type { ToolMeta } from '../types';
import { ToolIcon } from './Glyph';

export interface ToolBadgeProps {
  id: string;
  tools: readonly ToolMeta[] | null | undefined;
  testId: string;
  style?: CSSProperties;
}

export function ToolBadge({ id, tools, testId, style }: ToolBadgeProps) {
  const meta = toolMeta(id, tools);
  return (
    <span
      data-testid={testId}
      style={{
        fontSize: 11,
        padding: '1px 6px',
        borderRadius: 4,
        color: meta.color,
        background: `${meta.color}20`,
        ...style,
      }}
    >
      <ToolIcon icon={meta.icon} size={10} /> {meta.label}
    </span>
  );
}
