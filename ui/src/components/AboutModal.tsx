import { useRef } from 'react';
import { shellConfig } from '../ipc';
import { CloseIcon } from '../icons';
import { useDialogFocus } from './useDialogFocus';

export interface AboutModalProps {
  isOpen: boolean;
  onClose: () => void;
}

// The maker's addresses. Web links ask for a new window, so the shell's opener hands them to the
// browser; a click on the mail link is handed to the mail program by the shell.
const MAKER_SITE = 'https://www.tessaline.example';
const MAKER_BLOG = 'https://www.tessaline.example/blog';
export const DEFAULT_SUPPORT_EMAIL = 'support@tessaline.example';
// The notice under the links; the row is left out while it has nothing to say.
const WARNING_TEXT: string = '';

/** The support address: the program's setting, else the maker's default. */
export function supportEmail(): string {
  return shellConfig().supportEmail || DEFAULT_SUPPORT_EMAIL;
}

const label = 'text-[10px] font-bold uppercase text-slate-400';
// Long addresses wrap inside their own column instead of running into the next one.
const link = 'block min-w-0 break-all text-sm font-bold text-[#004a87] hover:underline dark:text-sky-300';

export function AboutModal({ isOpen, onClose }: AboutModalProps) {
  const panelRef = useRef<HTMLDivElement>(null);
  useDialogFocus(panelRef, isOpen, onClose);
  if (!isOpen) return null;
  const support = supportEmail();
  return (
    <div className="fixed inset-0 z-50 flex items-center justify-center rounded-lg bg-black/20 backdrop-blur-[0.5px]">
      <div
        ref={panelRef}
        role="dialog"
        aria-modal="true"
        aria-labelledby="about-title"
        tabIndex={-1}
        className="flex max-h-[90vh] w-full max-w-[42rem] flex-col overflow-hidden rounded-2xl border border-slate-200 bg-white/95 shadow-[0_30px_70px_-20px_rgb(0_0_0/0.4)] outline-none dark:border-slate-700 dark:bg-slate-900/95"
      >
        <div className="flex items-start justify-between px-6 pt-5">
          <div>
            <h2 id="about-title" className="text-lg font-semibold">About Tessaline</h2>
            <p className="text-xs text-slate-500">Company &amp; product information</p>
          </div>
          <button type="button" aria-label="Close" onClick={onClose} className="rounded p-1 text-slate-500 hover:bg-slate-100 dark:hover:bg-slate-800">
            <CloseIcon className="size-6" />
          </button>
        </div>
        <div className="overflow-y-auto px-6 py-5" style={{ maxHeight: 'calc(90vh - 140px)' }}>
          <div className="flex items-center gap-4">
            <img src="logo.png" alt="Tessaline" className="size-14" />
            <div>
              <div className="text-3xl font-bold text-[#25306a] dark:text-sky-300">
                Tessaline<sup>®</sup>
              </div>
              <div className="text-xs text-slate-500">Tools that move an organisation's mail with care.</div>
            </div>
          </div>
          <div className="mt-5 grid grid-cols-2 gap-x-8 gap-y-4">
            <div className="min-w-0">
              <div className={label}>Product</div>
              <div className="font-bold">Tessaline Plumeroute</div>
              <div className="text-sm text-slate-500">Version 1.0.0</div>
            </div>
            <div className="min-w-0">
              <div className={label}>Support</div>
              <a className={link} href={`mailto:${support}`} data-testid="support-link">{support}</a>
            </div>
            <div className="min-w-0" data-testid="about-blog">
              <div className={label}>Blog</div>
              <a className={link} href={MAKER_BLOG} target="_blank" rel="noreferrer">{MAKER_BLOG}</a>
            </div>
            <div className="min-w-0" data-testid="about-website">
              <div className={label}>Website</div>
              <a className={link} href={MAKER_SITE} target="_blank" rel="noreferrer">{MAKER_SITE}</a>
            </div>
          </div>
          {WARNING_TEXT !== '' && (
            <div className="mt-5 rounded-xl bg-slate-100 p-3 text-sm dark:bg-slate-800" data-testid="about-warning">
              <b>Warning:</b> {WARNING_TEXT}
            </div>
          )}
        </div>
        <div className="flex items-center justify-between bg-slate-50 px-6 py-3 dark:bg-slate-800/50">
          <a className="text-xs text-slate-500 hover:underline" href={MAKER_SITE} target="_blank" rel="noreferrer">
            www.tessaline.example
          </a>
          <button type="button" data-autofocus onClick={onClose} className="rounded-md bg-[#004a87] px-5 py-1.5 text-sm font-semibold text-white hover:opacity-90 dark:bg-[#002d52]">
            OK
          </button>
        </div>
      </div>
    </div>
  );
}
