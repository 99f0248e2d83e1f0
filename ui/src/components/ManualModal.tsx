// Placeholder for the help manual: the frame opens and closes it; its chapters come with the manual itself.
import { CloseIcon } from '../icons';

export interface ManualModalProps {
  isOpen: boolean;
  onClose: () => void;
  selectedSource: string | null;
  selectedDestination: string | null;
}

export function ManualModal({ isOpen, onClose }: ManualModalProps) {
  if (!isOpen) return null;
  return (
    <div className="fixed inset-0 z-50 flex items-center justify-center rounded-lg bg-slate-900/20 backdrop-blur-[0.5px]">
      <div role="dialog" aria-modal="true" className="w-full max-w-lg rounded-2xl bg-white p-6 shadow-2xl dark:bg-slate-900">
        <div className="flex items-center justify-between">
          <h2 className="text-lg font-semibold">Help</h2>
          <button type="button" aria-label="Close" onClick={onClose} className="rounded p-1 text-slate-500 hover:bg-slate-100 dark:hover:bg-slate-800">
            <CloseIcon className="size-5" />
          </button>
        </div>
      </div>
    </div>
  );
}
