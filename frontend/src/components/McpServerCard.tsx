// One MCP server of a tool: its name, then command, arguments, address and
// the names of its environment variables, each only when set. Variable
// values are never rendered.
import type { MCPServer } from '../types';
import { envNames } from '../lib/configList';
import { CardRow } from './CardRow';
import '../styles/views.css';

interface Props {
  server: MCPServer;
  color: string;
}

export function McpServerCard({ server, color }: Props) {
  return (
    <div className="qb-card" data-testid="mcp-server-card" data-name={server.name}>
      <div className="qb-card-head">
        <span className="qb-dot4" style={{ background: color }} />
        <span className="qb-card-name">{server.name}</span>
      </div>
      <CardRow label="command" value={server.command ?? ''} />
      <CardRow label="args" value={(server.args ?? []).join(' ')} />
      <CardRow label="url" value={server.url ?? ''} />
      <CardRow label="env" value={envNames(server.env)} />
    </div>
  );
}
