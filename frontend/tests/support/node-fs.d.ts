// The one Node call the page tests make (reading bundled files as text);
// the page itself has no Node types.
declare module 'node:fs' {
  export function readFileSync(path: URL | string, encoding: 'utf8'): string;
}
