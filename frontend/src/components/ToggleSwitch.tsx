// A 36 by 20 px on/off switch around an invisible checkbox, so it keeps the
// checkbox's keyboard and accessibility behaviour.
import '../styles/views.css';

interface Props {
  checked: boolean;
  onChange: (on: boolean) => void;
  label: string;
  testId?: string;
}

export function ToggleSwitch({ checked, onChange, label, testId }: Props) {
  return (
    <label className="qb-toggle">
      <input
        type="checkbox"
        role="switch"
        aria-label={label}
        data-testid={testId}
        checked={checked}
        onChange={(e) => onChange(e.target.checked)}
      />
      <span className="qb-toggle-track" />
      <span className="qb-toggle-knob" />
    </label>
  );
}
