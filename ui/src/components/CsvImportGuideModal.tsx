// The guide to the user-mapping CSV file, with the template download and the upload.
import { useRef } from 'react';
import { createPortal } from 'react-dom';
import { CloseIcon, DocumentIcon, DownloadIcon, InfoIcon, SpinnerIcon, UploadIcon } from '../icons';
import { CSV_COLUMNS } from '../data/csvImport';
import { useDialogFocus } from './useDialogFocus';

export interface CsvImportGuideModalProps {
  isOpen: boolean;
  onClose: () => void;
  onDownloadTemplate: () => void;
  onUpload: () => void;
  isImporting: boolean;
}

const EXAMPLE = ['john.doe@source.com', 'john.doe@destination.com', 'P@ssw0rd123', 'imap.source.com', '993'];
const button = 'flex items-center gap-1.5 rounded-win-sm px-3 py-2 text-[10px] font-black uppercase tracking-widest transition active:scale-95';

export function CsvImportGuideModal({ isOpen, onClose, onDownloadTemplate, onUpload, isImporting }: CsvImportGuideModalProps) {
  const panel = useRef<HTMLDivElement>(null);
  useDialogFocus(panel, isOpen, onClose);
  if (!isOpen) return null;
  // Drawn at the page's top level, so the backdrop covers the whole window, not the screen's area.
  return createPortal(
    <div
      className="fixed inset-0 z-50 flex items-center justify-center rounded-lg bg-black/30 backdrop-blur-[1px]"
      data-testid="csv-guide-backdrop"
      onClick={(event) => {
        if (event.target === event.currentTarget) onClose();
      }}
    >
      <div
        ref={panel}
        role="dialog"
        aria-modal="true"
        aria-labelledby="csv-guide-title"
        aria-describedby="csv-guide-text"
        tabIndex={-1}
        data-testid="csv-guide"
        className="mx-4 w-full max-w-[640px] overflow-hidden rounded-win-md border border-win-gray-200 bg-white shadow-[0_20px_50px_-15px_rgb(0_0_0/0.5)] outline-none dark:border-win-gray-800 dark:bg-win-gray-900"
      >
        <header className="flex items-center gap-3 border-b border-win-gray-200 px-5 py-4 dark:border-win-gray-800">
          <span className="flex size-9 items-center justify-center rounded-win-md bg-win-blue/10 text-win-blue">
            <DocumentIcon className="size-5" />
          </span>
          <div className="min-w-0 flex-1">
            <h2 id="csv-guide-title" className="text-[14px] font-black">CSV Import Guide</h2>
            <p className="text-[11px] text-win-gray-600 dark:text-win-gray-400">Format your data correctly before uploading</p>
          </div>
          <button type="button" aria-label="Close" onClick={onClose} className="flex size-8 items-center justify-center rounded-win-sm text-win-gray-600 hover:bg-win-gray-100 focus-visible:outline-2 focus-visible:outline-win-blue dark:hover:bg-win-gray-800">
            <CloseIcon className="size-4" />
          </button>
        </header>
        <div className="space-y-4 px-5 py-4">
          <p id="csv-guide-text" className="text-[12px] text-win-gray-800 dark:text-win-gray-300">
            To successfully import user mappings, your CSV file must strictly follow the column structure below. The first row must be the header. Ensure that your columns are exactly in this order.
          </p>
          <div className="overflow-x-auto rounded-win-sm border border-win-gray-200 dark:border-win-gray-800">
            <table className="w-full text-left text-[11px]">
              <thead className="bg-win-gray-50 dark:bg-win-gray-800/50">
                <tr>
                  {CSV_COLUMNS.map((column) => (
                    <th key={column} scope="col" className="px-3 py-2 font-black">
                      {column}
                      <span className="text-red-600" aria-hidden="true">*</span>
                    </th>
                  ))}
                </tr>
              </thead>
              <tbody>
                <tr className="border-t border-win-gray-200 dark:border-win-gray-800">
                  {EXAMPLE.map((value, i) => (
                    <td key={i} className={`px-3 py-2 ${i >= 2 ? 'font-mono' : ''}`}>{value}</td>
                  ))}
                </tr>
              </tbody>
            </table>
          </div>
          <div className="flex gap-3 rounded-win-sm border border-win-blue/30 bg-win-blue/5 p-3">
            <InfoIcon className="mt-0.5 size-4 shrink-0 text-win-blue" />
            <div className="text-[11px] text-win-gray-800 dark:text-win-gray-300">
              <div className="font-black">Pro Tip: Use the Template</div>
              Instead of creating the CSV manually, you can download our pre-formatted template. Fill in your data using Excel or Google Sheets, export as CSV, and upload it back here.
            </div>
          </div>
        </div>
        <footer className="flex items-center justify-between border-t border-win-gray-200 bg-win-gray-50 px-5 py-3 dark:border-win-gray-800 dark:bg-win-gray-900/50">
          <button type="button" onClick={onDownloadTemplate} className={`${button} border border-win-gray-300 text-win-gray-800 hover:bg-win-gray-100 focus-visible:outline-2 focus-visible:outline-win-blue dark:border-win-gray-700 dark:text-win-gray-300 dark:hover:bg-win-gray-800`}>
            <DownloadIcon className="size-3.5" />
            Download Template
          </button>
          <div className="flex gap-2">
            <button type="button" onClick={onClose} className={`${button} text-win-gray-700 hover:bg-win-gray-100 focus-visible:outline-2 focus-visible:outline-win-blue dark:text-win-gray-300 dark:hover:bg-win-gray-800`}>
              Cancel
            </button>
            <button type="button" onClick={onUpload} disabled={isImporting} className={`${button} bg-win-blue text-white shadow-sm hover:bg-win-blue-hover focus-visible:outline-2 focus-visible:outline-offset-2 focus-visible:outline-win-blue disabled:opacity-60`}>
              {isImporting ? <SpinnerIcon className="size-3.5" /> : <UploadIcon className="size-3.5" />}
              Upload CSV
            </button>
          </div>
        </footer>
      </div>
    </div>,
    document.body,
  );
}
