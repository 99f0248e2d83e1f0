import { useRef } from 'react';
import { useDialogFocus } from './useDialogFocus';

export interface CloseAppModalProps {
  isOpen: boolean;
  onClose: () => void;
  onHide: () => void;
  onQuit: () => void;
}

const buttonText = 'text-[10px] font-black uppercase tracking-widest transition active:scale-95';

export function CloseAppModal({ isOpen, onClose, onHide, onQuit }: CloseAppModalProps) {
  const panelRef = useRef<HTMLDivElement>(null);
  useDialogFocus(panelRef, isOpen, onClose);
  if (!isOpen) return null;
  return (
    <div
      className="fixed inset-0 z-50 flex items-center justify-center rounded-lg bg-black/20 backdrop-blur-[0.5px]"
      data-testid="close-dialog-overlay"
      onClick={(event) => {
        if (event.target === event.currentTarget) onClose();
      }}
    >
      <div
        ref={panelRef}
        role="dialog"
        aria-modal="true"
        aria-labelledby="close-dialog-title"
        aria-describedby="close-dialog-text"
        tabIndex={-1}
        className="mx-4 outline-none w-full max-w-[450px] overflow-hidden rounded-win-md border border-win-gray-200 bg-white shadow-[0_20px_50px_-15px_rgb(0_0_0/0.5)] dark:border-win-gray-800 dark:bg-win-gray-900"
      >
        <div className="p-6">
          <h2 id="close-dialog-title" className="text-[13px] font-black uppercase tracking-tight">Do you want to run in background?</h2>
          <p id="close-dialog-text" className="mt-2 text-[10px] font-bold uppercase text-win-gray-600 dark:text-win-gray-400">
            Hiding the app keeps your session active in the system tray. Force Quitting will stop all active network operations.
          </p>
        </div>
        <div className="flex items-center justify-between border-t border-win-gray-200 bg-win-gray-50 px-6 py-3 dark:border-win-gray-800 dark:bg-win-gray-900/50">
          <button type="button" onClick={onClose} className={`${buttonText} rounded-win-sm border border-win-gray-300 px-3 py-2 text-win-gray-700 dark:border-win-gray-700 dark:text-win-gray-300`}>
            Cancel
          </button>
          <div className="flex gap-2">
            <button type="button" onClick={onQuit} className={`${buttonText} rounded-win-sm px-3 py-2 text-red-600 hover:bg-red-50 dark:hover:bg-red-950`}>
              Force Quit
            </button>
            <button type="button" onClick={onHide} className={`${buttonText} rounded-win-sm bg-win-blue px-3 py-2 text-white shadow-sm hover:bg-win-blue-hover`}>
              Run in Background
            </button>
          </div>
        </div>
      </div>
    </div>
  );
}
