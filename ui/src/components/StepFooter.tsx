export interface StepFooterProps {
  onBack?: () => void;
  onNext?: () => void;
  backDisabled?: boolean;
  nextDisabled?: boolean;
  nextLabel?: string;
}

const base = 'rounded-win-sm px-5 py-2 text-[10px] font-black uppercase tracking-widest transition active:scale-95';
const disabledLook = 'cursor-not-allowed bg-win-gray-200 text-win-gray-500 dark:bg-win-gray-800 dark:text-win-gray-600 active:scale-100';

/** Back at the left, Next at the right (only when there is a next action), at the foot of a wizard screen. */
export function StepFooter({ onBack, onNext, backDisabled = false, nextDisabled = false, nextLabel = 'Next' }: StepFooterProps) {
  return (
    <div className="flex shrink-0 items-center justify-between pt-3">
      <button
        type="button"
        onClick={onBack}
        disabled={backDisabled}
        className={`${base} ${backDisabled ? disabledLook : 'border border-win-gray-300 bg-white text-win-gray-700 hover:bg-win-gray-100 dark:border-win-gray-700 dark:bg-win-gray-900 dark:text-win-gray-300'}`}
      >
        Back
      </button>
      {onNext && (
        <button
          type="button"
          onClick={onNext}
          disabled={nextDisabled}
          className={`${base} ${nextDisabled ? disabledLook : 'bg-win-blue text-white shadow-sm shadow-win-blue/30 hover:bg-win-blue-hover'}`}
        >
          {nextLabel}
        </button>
      )}
    </div>
  );
}
