// The look the dialogs share: overlay and panel come from dialog.css, fields
// and plain buttons from the styles here. Importing this module brings the
// stylesheet along, so a dialog never depends on another one being loaded.
import type { CSSProperties } from 'react';
import '../styles/dialog.css';

export const dialogInput: CSSProperties = {
  width: '100%',
  background: 'var(--bg-3)',
  border: '1px solid var(--border)',
  borderRadius: 'var(--radius)',
  color: 'var(--text)',
  fontSize: 13,
  padding: '6px 10px',
  outline: 'none',
  fontFamily: 'inherit',
};

export const dialogButton: CSSProperties = {
  background: 'none',
  border: '1px solid var(--border-2)',
  borderRadius: 'var(--radius)',
  color: 'var(--text-2)',
  fontSize: 13,
  padding: '6px 14px',
  cursor: 'pointer',
  fontFamily: 'inherit',
};
