// Rendered view of Markdown text: the leading frontmatter block is dropped,
// marked turns the rest into HTML, and DOMPurify sanitises that HTML before
// it reaches the page, so nothing in a file can run script.
import DOMPurify from 'dompurify';
import { marked } from 'marked';
import { useMemo } from 'react';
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

export function MarkdownPreview({ content, theme }: MarkdownPreviewProps) {
  const html = useMemo(() => renderMarkdown(content), [content]);
  return (
    <div data-testid="markdown-preview" className={`qb-preview${theme === 'light' ? ' qb-preview-light' : ''}`}>
      <div data-testid="skill-content" className="qb-preview-body" dangerouslySetInnerHTML={{ __html: html }} />
    </div>
  );
}
