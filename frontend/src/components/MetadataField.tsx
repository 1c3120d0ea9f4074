// One frontmatter row: a label and a text input that keeps its own copy of
// the text (reset whenever the value changes) and hands it over on blur.
import { useEffect, useState, type CSSProperties, type KeyboardEvent, type ReactNode } from 'react';

export interface MetadataFieldProps {
  label: string;
  value: string;
  onChange: (text: string) => void;
  onBlur: (text: string) => void;
  onKeyDown: (event: KeyboardEvent<HTMLInputElement>) => void;
  rowStyle: CSSProperties;
  labelStyle: CSSProperties;
  inputStyle: CSSProperties;
  placeholder?: string;
  children?: ReactNode;
}

export function MetadataField({
  label,
  value,
  onChange,
  onBlur,
  onKeyDown,
  rowStyle,
  labelStyle,
  inputStyle,
  placeholder,
  children,
}: MetadataFieldProps) {
  const [text, setText] = useState(value);
  useEffect(() => setText(value), [value]);
  return (
    <div data-testid="metadata-field" data-key={label} style={rowStyle}>
      <label style={labelStyle}>{label}</label>
      <input
        data-testid="metadata-input"
        aria-label={label}
        value={text}
        placeholder={placeholder}
        spellCheck={false}
        onChange={(e) => {
          setText(e.target.value);
          onChange(e.target.value);
        }}
        onBlur={() => onBlur(text)}
        onKeyDown={onKeyDown}
        style={inputStyle}
      />
      {children}
    </div>
  );
}
