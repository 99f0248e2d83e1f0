// The help manual: static help in tabs (prerequisites, the setup guides of the chosen platforms, the
// configuration and users screens, task status, support). It calls no command and stores nothing;
// a badge copies its text to the clipboard.
import { useEffect, useRef, useState, type ReactNode } from 'react';
import {
  afterSetupHeaderClick, badgeParts, configCards, guideFor, prerequisites, usersPoints, type ManualTab,
} from '../data/manual';
import { CloseIcon } from '../icons';
import { supportEmail } from './AboutModal';
import { useDialogFocus } from './useDialogFocus';

export interface ManualModalProps {
  isOpen: boolean;
  onClose: () => void;
  selectedSource: string | null;
  selectedDestination: string | null;
}

function copyText(text: string) {
  navigator.clipboard?.writeText(text).catch((error) => console.error('Failed to copy', error));
}

/** A text with its backtick spans shown as badges that copy themselves. */
export function Marked({ text }: { text: string }) {
  return (
    <>
      {badgeParts(text).map((part, i) =>
        part.badge ? (
          <button
            key={i}
            type="button"
            title="Click to copy"
            aria-label={`Copy ${part.text}`}
            data-badge
            onClick={(event) => {
              event.stopPropagation();
              copyText(part.text);
            }}
            className="mx-0.5 inline-flex items-center gap-1 rounded-win-xs border border-win-gray-300 bg-win-gray-100 px-1 py-px align-baseline font-mono text-[10.5px] text-win-gray-900 hover:border-win-blue dark:border-win-gray-700 dark:bg-win-gray-800 dark:text-win-gray-100"
          >
            {part.text}
            <svg viewBox="0 0 24 24" className="size-2.5 opacity-60" fill="none" stroke="currentColor" strokeWidth={2} aria-hidden="true">
              <rect x="9" y="9" width="12" height="12" rx="2" />
              <path d="M5 15V5a2 2 0 0 1 2-2h10" />
            </svg>
          </button>
        ) : (
          <span key={i}>{part.text}</span>
        ),
      )}
    </>
  );
}

function Heading({ children }: { children: ReactNode }) {
  return <h3 className="mb-3 text-lg font-black tracking-tight">{children}</h3>;
}

export function ManualModal({ isOpen, onClose, selectedSource, selectedDestination }: ManualModalProps) {
  const [tab, setTab] = useState<ManualTab>('prereq');
  const [setupExpanded, setSetupExpanded] = useState(true);
  const panelRef = useRef<HTMLDivElement>(null);
  useDialogFocus(panelRef, isOpen, onClose);

  // Every opening starts on the prerequisites.
  useEffect(() => {
    if (!isOpen) setTab('prereq');
  }, [isOpen]);

  if (!isOpen) return null;

  const navButton = (id: ManualTab, label: string, indent = false) => {
    const current = tab === id;
    const setup = id === 'setup-source' || id === 'setup-dest';
    return (
      <button
        key={id}
        type="button"
        aria-current={current ? 'page' : undefined}
        data-manual-tab={id}
        onClick={() => setTab(id)}
        className={`w-full rounded-win-sm px-3 py-1.5 text-left text-[12px] font-bold transition-colors ${indent ? 'pl-6' : ''} ${
          current
            ? setup ? 'text-win-blue' : 'bg-win-blue/10 text-win-blue dark:bg-win-blue/20'
            : 'text-win-gray-700 hover:bg-win-gray-100 dark:text-win-gray-300 dark:hover:bg-win-gray-800'
        }`}
      >
        {label}
      </button>
    );
  };

  const inSetup = tab === 'setup-source' || tab === 'setup-dest';
  let content: ReactNode;
  switch (tab) {
    case 'prereq':
      content = (
        <>
          <Heading>Prerequisite</Heading>
          <p className="text-[12px]">Please ensure that the following requirements have been met in order to ensure the smooth functioning of the application.</p>
          <ol className="mt-3 space-y-1 text-[12px]">
            {prerequisites.map((line, i) => (
              <li key={line}>
                <b>{i + 1}.</b> <Marked text={line} />
              </li>
            ))}
          </ol>
        </>
      );
      break;
    case 'setup-source':
    case 'setup-dest': {
      const { guide, icon } = guideFor(tab, selectedSource, selectedDestination);
      content = (
        <div data-testid="manual-guide">
          <Heading>
            <span className="flex items-center gap-2">
              <img src={icon} alt="" className="size-6" />
              {guide.title}
            </span>
          </Heading>
          <p className="text-[12px] text-win-gray-700 dark:text-win-gray-300">{guide.intro}</p>
          <ul className="mt-3 list-disc space-y-2 pl-5 text-[12px]">
            {guide.infoItems.map((item) => (
              <li key={item.title}>
                <b>{item.title}</b>: <Marked text={item.description} />
              </li>
            ))}
            {guide.limitations.length > 0 && (
              <li>
                <b>Limitation</b> <span className="text-[11px] italic text-win-gray-600 dark:text-win-gray-400">(Applicable according to selected workload)</span>
                <ul className="mt-1 space-y-1">
                  {guide.limitations.map((line) => (
                    <li key={line}>
                      • <Marked text={line} />
                    </li>
                  ))}
                </ul>
              </li>
            )}
          </ul>
        </div>
      );
      break;
    }
    case 'config':
      content = (
        <>
          <Heading>Advanced Project Config</Heading>
          <p className="text-[12px] italic text-win-gray-600 dark:text-win-gray-400">"Customizing the migration behavior."</p>
          <div className="mt-3 grid grid-cols-2 gap-3">
            {configCards.map((card) => (
              <div key={card.title} className="rounded-win-md border border-win-gray-200 p-3 dark:border-win-gray-800">
                <div className="text-[12px] font-black">{card.title}</div>
                <p className="mt-1 text-[11.5px]">
                  <Marked text={card.description} />
                </p>
              </div>
            ))}
          </div>
        </>
      );
      break;
    case 'users':
      content = (
        <>
          <Heading>Users</Heading>
          <p className="text-[12px]">
            Once the user list has been fetched/imported, user can select/deselect users for migration by toggling the checkbox for the intended user.
          </p>
          <ul className="mt-3 list-disc space-y-2 pl-5 text-[12px]">
            {usersPoints.map((point) => (
              <li key={point.title}>
                <b>{point.title}</b>: <Marked text={point.description} />
                {point.sub && (
                  <ul className="mt-1 list-[circle] space-y-0.5 pl-5">
                    {point.sub.map((line) => (
                      <li key={line}>
                        <Marked text={line} />
                      </li>
                    ))}
                  </ul>
                )}
              </li>
            ))}
          </ul>
        </>
      );
      break;
    case 'status':
      content = (
        <>
          <Heading>System Health Check</Heading>
          <p className="text-[12px]">
            A running migration reports its overall and per-user progress and the engine's log lines on the <b>Migrate</b> tab; every run
            leaves a per-item report there to save.
          </p>
        </>
      );
      break;
    case 'help':
      content = (
        <>
          <Heading>Technical Triage</Heading>
          <div className="rounded-win-md border border-win-gray-200 p-3 dark:border-win-gray-800">
            <div className="text-[12px] font-black">Response Team</div>
            <a className="text-[12px] font-bold text-win-blue hover:underline" href={`mailto:${supportEmail()}`}>
              {supportEmail()}
            </a>
          </div>
        </>
      );
      break;
  }

  return (
    <div className="fixed inset-0 z-50 flex items-center justify-center rounded-lg bg-black/20 backdrop-blur-[1px]">
      <div
        ref={panelRef}
        role="dialog"
        aria-modal="true"
        aria-labelledby="manual-title"
        tabIndex={-1}
        className="mx-4 flex h-[520px] w-full max-w-[860px] overflow-hidden rounded-win-md border border-win-gray-200 bg-white shadow-[0_20px_50px_-15px_rgb(0_0_0/0.5)] outline-none dark:border-win-gray-800 dark:bg-win-gray-900"
        data-testid="manual"
      >
        <nav className="flex w-52 shrink-0 flex-col border-r border-win-gray-200 bg-win-gray-50 p-3 dark:border-win-gray-800 dark:bg-win-gray-900/60" aria-label="Manual">
          <div className="mb-3 flex items-center gap-2 px-2">
            <img src="logo.png" alt="" className="size-7" />
            <h2 id="manual-title" className="text-[15px] font-black">Manual</h2>
          </div>
          <div className="flex flex-1 flex-col gap-0.5 overflow-y-auto">
            {navButton('prereq', 'Prerequisites')}
            <button
              type="button"
              aria-expanded={setupExpanded}
              onClick={() => {
                const next = afterSetupHeaderClick(tab, setupExpanded);
                setTab(next.tab);
                setSetupExpanded(next.expanded);
              }}
              className={`flex w-full items-center justify-between rounded-win-sm px-3 py-1.5 text-left text-[12px] font-bold ${
                inSetup ? 'bg-win-gray-200 text-win-gray-900 dark:bg-win-gray-800 dark:text-white' : 'text-win-gray-700 hover:bg-win-gray-100 dark:text-win-gray-300 dark:hover:bg-win-gray-800'
              }`}
            >
              Setup Protocol
              <svg viewBox="0 0 24 24" className={`size-3 transition-transform ${setupExpanded ? 'rotate-90' : ''}`} fill="none" stroke="currentColor" strokeWidth={2.5} aria-hidden="true">
                <path d="M9 6l6 6-6 6" />
              </svg>
            </button>
            {setupExpanded && (
              <>
                {navButton('setup-source', '• Source', true)}
                {navButton('setup-dest', '• Destination', true)}
              </>
            )}
            {navButton('config', 'Configuration')}
            {navButton('users', 'Users')}
            {navButton('status', 'Task Status')}
            {navButton('help', 'Support')}
          </div>
          <div className="px-2 pt-2 text-[9px] font-bold text-win-gray-500">Core.Engine.VOD</div>
        </nav>
        <div className="relative min-w-0 flex-1 overflow-y-auto p-6">
          <button
            type="button"
            aria-label="Close"
            onClick={onClose}
            className="absolute right-3 top-3 flex size-8 items-center justify-center rounded-win-sm text-win-gray-600 hover:bg-win-gray-100 dark:hover:bg-win-gray-800"
          >
            <CloseIcon className="size-4" />
          </button>
          <div data-testid="manual-content">{content}</div>
        </div>
      </div>
    </div>
  );
}
