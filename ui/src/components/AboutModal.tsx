import { CloseIcon } from '../icons';

export interface AboutModalProps {
  isOpen: boolean;
  onClose: () => void;
}

// The maker's addresses. Web links ask for a new window, so the shell's opener hands them to the browser.
const MAKER_SITE = 'https://www.tessaline.example';
const MAKER_BLOG = 'https://www.tessaline.example/blog';
const MAKER_SUPPORT = 'support@tessaline.example';

const label = 'text-[10px] font-bold uppercase text-slate-400';
const link = 'font-bold text-[#004a87] hover:underline dark:text-sky-300';

export function AboutModal({ isOpen, onClose }: AboutModalProps) {
  if (!isOpen) return null;
  return (
    <div className="fixed inset-0 z-50 flex items-center justify-center rounded-lg bg-black/20 backdrop-blur-[0.5px]">
      <div
        role="dialog"
        aria-modal="true"
        className="flex max-h-[90vh] w-full max-w-[42rem] flex-col overflow-hidden rounded-2xl border border-slate-200 bg-white/95 shadow-[0_30px_70px_-20px_rgb(0_0_0/0.4)] dark:border-slate-700 dark:bg-slate-900/95"
      >
        <div className="flex items-start justify-between px-6 pt-5">
          <div>
            <h2 className="text-lg font-semibold">About Tessaline</h2>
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
          <div className="mt-5 grid gap-4 md:grid-cols-2">
            <div>
              <div className={label}>Product</div>
              <div className="font-bold">Tessaline Plumeroute</div>
              <div className="text-sm text-slate-500">Version 1.0.0</div>
            </div>
            <div>
              <div className={label}>Support</div>
              <a className={link} href={`mailto:${MAKER_SUPPORT}`}>{MAKER_SUPPORT}</a>
            </div>
            <div>
              <div className={label}>Blog</div>
              <a className={link} href={MAKER_BLOG} target="_blank" rel="noreferrer">{MAKER_BLOG}</a>
            </div>
            <div>
              <div className={label}>Website</div>
              <a className={link} href={MAKER_SITE} target="_blank" rel="noreferrer">{MAKER_SITE}</a>
            </div>
          </div>
          <div className="mt-5 rounded-xl bg-slate-100 p-3 text-sm dark:bg-slate-800">
            <b>Warning:</b> {''}
          </div>
        </div>
        <div className="flex items-center justify-between bg-slate-50 px-6 py-3 dark:bg-slate-800/50">
          <a className="text-xs text-slate-500 hover:underline" href={MAKER_SITE} target="_blank" rel="noreferrer">
            www.tessaline.example
          </a>
          <button type="button" onClick={onClose} className="rounded-md bg-[#004a87] px-5 py-1.5 text-sm font-semibold text-white hover:opacity-90 dark:bg-[#002d52]">
            OK
          </button>
        </div>
      </div>
    </div>
  );
}
