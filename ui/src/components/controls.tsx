// Small controls of the workloads step.
import type { ReactNode } from 'react';
import { CheckIcon } from '../icons';

export function ToggleSwitch({ enabled, onChange, testId, label }: { enabled: boolean; onChange: () => void; testId?: string; label: string }) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={enabled}
      aria-label={label}
      data-testid={testId}
      onClick={() => onChange()}
      className={`relative h-5 w-10 shrink-0 rounded-full transition-colors duration-200 ${enabled ? 'bg-win-blue' : 'bg-win-gray-300 dark:bg-win-gray-700'}`}
    >
      <span className={`absolute top-0.5 size-4 rounded-full bg-white shadow transition-all duration-200 ${enabled ? 'left-[22px]' : 'left-0.5'}`} />
    </button>
  );
}

export interface CheckOptionProps {
  checked: boolean;
  onChange: () => void;
  label: string;
  sublabel?: string;
  disabled?: boolean;
  testId?: string;
}

export function CheckOption({ checked, onChange, label, sublabel, disabled = false, testId }: CheckOptionProps) {
  return (
    <label
      data-testid={testId}
      data-checked={checked}
      className={`flex items-start gap-2 ${disabled ? 'cursor-default opacity-80' : 'cursor-pointer'}`}
    >
      <input
        type="checkbox"
        className="peer sr-only"
        checked={checked}
        disabled={disabled}
        onChange={() => {
          if (!disabled) onChange();
        }}
      />
      {/* The drawn box shows the keyboard focus of the hidden check box. */}
      <span
        className={`mt-0.5 flex size-5 shrink-0 items-center justify-center rounded-win-xs border peer-focus-visible:outline-2 peer-focus-visible:outline-offset-2 peer-focus-visible:outline-win-blue ${
          checked ? (disabled ? 'border-win-blue/50 bg-win-blue/50' : 'border-win-blue bg-win-blue') : 'border-win-gray-400 bg-white dark:bg-win-gray-900'
        }`}
      >
        {checked && <CheckIcon className="size-3.5 text-white" strokeWidth={3} />}
      </span>
      <span className="min-w-0">
        <span className="flex items-center gap-1.5 text-[12.5px] font-black">
          {label}
          {disabled && checked && (
            <span className="rounded-win-xs bg-win-blue/10 px-1 text-[8px] font-black uppercase tracking-wider text-win-blue">Required</span>
          )}
        </span>
        {sublabel && <span className="block truncate text-[10px] text-win-gray-600 dark:text-win-gray-400">{sublabel}</span>}
      </span>
    </label>
  );
}

export function DateRangeFields({ from, to, onDateChange }: { from?: string; to?: string; onDateChange: (which: 'from' | 'to', value: string) => void }) {
  const input = 'w-[115px] rounded-win-sm border border-win-gray-300 bg-white px-1.5 py-0.5 text-[11px] dark:border-win-gray-700 dark:bg-win-gray-900';
  return (
    <div className="flex items-center gap-3 text-[10px] font-bold uppercase text-win-gray-600 dark:text-win-gray-400">
      <label className="flex items-center gap-1">
        From Date:
        <input type="date" className={input} value={from ?? ''} onChange={(e) => onDateChange('from', e.target.value)} />
      </label>
      <label className="flex items-center gap-1">
        To Date:
        <input type="date" className={input} value={to ?? ''} onChange={(e) => onDateChange('to', e.target.value)} />
      </label>
    </div>
  );
}

export function PolicyRow({ label, description, children, wide }: { label: string; description: string; children: ReactNode; wide?: boolean }) {
  return (
    <div className={`flex items-center justify-between gap-3 rounded-win-md border border-win-gray-200 bg-white px-3 py-2.5 dark:border-win-gray-800 dark:bg-win-gray-900 ${wide ? 'col-span-2' : ''}`}>
      <div className="min-w-0">
        <div className="text-[10px] font-black uppercase tracking-wider">{label}</div>
        <div className="text-[10px] text-win-gray-600 dark:text-win-gray-400">{description}</div>
      </div>
      <div className="flex shrink-0 items-center gap-2">{children}</div>
    </div>
  );
}
