// The run step: a health check of both sessions, the start (real or audit run), the live progress of
// the run and its engine log, the outcome read from the run's report, and the report download. The
// run itself is followed by the page-wide run tracker, so this screen can be left and opened again.
import { useEffect, useRef, useState, useSyncExternalStore } from 'react';
import { StepFooter } from '../components/StepFooter';
import { CelebrationCanvas } from '../components/CelebrationCanvas';
import { useDialogFocus } from '../components/useDialogFocus';
import {
  concurrencyFor, idleState, isCleanSuccess, startArguments, startRefusal, successShare, transferRate, type RunState,
} from '../data/runProgress';
import { errorText, invoke, saveFileDialog } from '../ipc';
import { useMigration } from '../state/MigrationContext';
import { runTracker } from '../state/runTracker';
import { CloseIcon, DownloadIcon, InfoIcon, SpinnerIcon, TerminalIcon } from '../icons';

export interface MigrationRunStepProps {
  onBack: () => void;
  onNewMigration: () => void;
}

const RADIUS = 78;
const CIRCUMFERENCE = 2 * Math.PI * RADIUS;
const VERIFY_SETTLE_MS = 800;
const READY_SHOWN_MS = 2000;

const pill = 'flex items-center gap-1.5 rounded-win-sm px-3 py-1.5 text-[10px] font-black uppercase tracking-widest transition active:scale-95 focus-visible:outline-2 focus-visible:outline-offset-2 focus-visible:outline-win-blue';

export function MigrationRunStep({ onBack, onNewMigration }: MigrationRunStepProps) {
  const wizard = useMigration();
  const { selectedSource, selectedDestination, sourceSessionToken, destSessionToken, mappedUsers, migrationId, setMigrationId, advancedOptions } = wizard;
  const tracked = useSyncExternalStore(runTracker.subscribe, runTracker.getSnapshot);
  // The tracker's run shows here when it is the migration the wizard holds; any other migration
  // starts from a fresh screen.
  const run: RunState = (tracked.runId ?? '') === (migrationId ?? '') ? tracked : idleState();
  const phase = run.phase;

  const [checking, setChecking] = useState(false);
  const [verified, setVerified] = useState(false);
  const [audit, setAudit] = useState(false);
  const [checkMessage, setCheckMessage] = useState<string | null>(null);
  const [refusal, setRefusal] = useState<string | null>(null);
  const [logOpen, setLogOpen] = useState(false);
  const [now, setNow] = useState(() => Date.now());
  const timers = useRef<number[]>([]);

  useEffect(() => () => timers.current.forEach((t) => window.clearTimeout(t)), []);

  // While nothing is followed, a run the program started by itself (a scheduled one) is taken up.
  useEffect(() => runTracker.observe(migrationId), [migrationId, tracked.phase]);

  // The measured rate decays between item events, so the figures are redrawn every second.
  useEffect(() => {
    if (phase !== 'running') return;
    const timer = window.setInterval(() => setNow(Date.now()), 1000);
    return () => window.clearInterval(timer);
  }, [phase]);

  const wait = (ms: number) => new Promise<void>((resolve) => timers.current.push(window.setTimeout(resolve, ms)));

  const healthCheck = async () => {
    setChecking(true);
    setCheckMessage('Initializing Infrastructure Check...');
    try {
      setCheckMessage('Verifying Source Identity Provider...');
      await invoke('check_token_validity', { platform: selectedSource ?? '', sessionToken: sourceSessionToken || 'none' });
      setCheckMessage('Verifying Destination Identity Provider...');
      await invoke('check_token_validity', { platform: selectedDestination ?? '', sessionToken: destSessionToken || 'none' });
      setCheckMessage('Syncing Discovery State...');
      await wait(VERIFY_SETTLE_MS);
      setVerified(true);
      setCheckMessage('Infrastructure Ready.');
      timers.current.push(
        window.setTimeout(() => {
          setCheckMessage(null);
          setChecking(false);
        }, READY_SHOWN_MS),
      );
    } catch (failure) {
      setCheckMessage('Check Failed: ' + errorText(failure));
      setChecking(false);
    }
  };

  const start = async () => {
    if (!verified) return;
    const refused = startRefusal(mappedUsers, runTracker.runningId());
    setRefusal(refused);
    if (refused) return;
    const id = migrationId || `mig_${Date.now()}`;
    if (!migrationId) setMigrationId(id);
    const workers = Math.min(concurrencyFor((advancedOptions as { performanceMode?: unknown }).performanceMode), mappedUsers.length);
    try {
      await runTracker.start({ args: startArguments(wizard, id, audit), audit, workers });
    } catch (failure) {
      window.alert(errorText(failure));
    }
  };

  const downloadReport = async () => {
    try {
      const path = await saveFileDialog({ defaultPath: `audit_report_${Date.now()}.csv`, filters: [{ name: 'CSV', extensions: ['csv'] }] });
      if (!path) return;
      const content = await invoke<string>('export_audit_report', { migrationId: migrationId ?? '' });
      await invoke('save_report_to_path', { path, content });
      window.alert('Audit Report exported successfully.');
    } catch (failure) {
      console.error('Failed to generate report:', failure);
      window.alert('Failed to generate report.');
    }
  };

  const clean = phase === 'done' && isCleanSuccess(run);
  const headline =
    phase === 'idle' ? 'Ready for Deployment'
      : phase === 'running' ? 'Piping Data Stream'
        : phase === 'finishing' ? 'Verifying Results...'
          : clean ? 'Migration Success' : 'Migration Finished';
  const counts = run.outcome?.kind === 'counted' ? run.outcome.counts : null;
  const share = counts ? successShare(counts) : null;
  const progress = phase === 'idle' ? 0 : run.progress;
  const shownProgress = Math.round(progress);
  const ended = phase === 'done';
  // A migration that has run before (reopened from Recent) offers its report before a new start.
  const canDownload = ended || (phase === 'idle' && !!migrationId);

  return (
    <div className="relative flex h-full flex-col" data-testid="run-step" data-phase={phase}>
      <div className="mb-2 flex items-start justify-between gap-4">
        <div>
          <h1 className="text-xl font-black tracking-tight">Migration</h1>
          <p className="text-[10px] uppercase text-win-gray-600 dark:text-win-gray-400">
            {migrationId ? <>Migration ID: <span className="font-mono normal-case" data-testid="run-migration-id">{migrationId}</span></> : 'A new migration id is made at the start.'}
          </p>
        </div>
        <div className="flex gap-2">
          {(phase !== 'idle' || run.logs.length > 0) && (
            <button type="button" onClick={() => setLogOpen(!logOpen)} aria-expanded={logOpen} className={`${pill} border border-win-gray-300 bg-white text-win-gray-800 hover:bg-win-gray-100 dark:border-win-gray-700 dark:bg-win-gray-900 dark:text-win-gray-300`}>
              <TerminalIcon className="size-3.5" />
              {logOpen ? 'Hide Engine Logs' : 'View Engine Logs'}
            </button>
          )}
          {canDownload && (
            <button type="button" onClick={() => void downloadReport()} className={`${pill} bg-win-blue text-white hover:bg-win-blue-hover`}>
              <DownloadIcon className="size-3.5" />
              Download Report
            </button>
          )}
        </div>
      </div>

      <div className="grid min-h-0 flex-1 grid-cols-[minmax(0,5fr)_minmax(0,6fr)] gap-5">
        <section className="flex flex-col items-center justify-center gap-3" aria-label="Migration status">
          <div className="relative size-40" role="progressbar" aria-label="Overall progress" aria-valuemin={0} aria-valuemax={100} aria-valuenow={shownProgress} data-testid="progress-ring">
            <svg viewBox="0 0 160 160" className="size-40 -rotate-90">
              <circle cx="80" cy="80" r={RADIUS} fill="none" strokeWidth="4" className="stroke-win-gray-200 dark:stroke-win-gray-800" />
              <circle
                cx="80"
                cy="80"
                r={RADIUS}
                fill="none"
                strokeWidth="4"
                strokeLinecap="round"
                className={clean || phase !== 'done' ? 'stroke-win-blue' : 'stroke-win-gray-600'}
                strokeDasharray={CIRCUMFERENCE}
                strokeDashoffset={CIRCUMFERENCE * (1 - Math.min(100, Math.max(0, progress)) / 100)}
                style={{ transition: 'stroke-dashoffset 1s ease-out' }}
              />
            </svg>
            <span className="absolute inset-0 flex items-center justify-center text-3xl font-black tracking-tight" data-testid="progress-value">
              {shownProgress}%
            </span>
          </div>
          <h2 className="text-lg font-black tracking-tight" data-testid="run-headline" aria-live="polite">{headline}</h2>

          {phase === 'done' && (
            <div className="max-w-sm text-center text-[11px] text-win-gray-700 dark:text-win-gray-300" data-testid="run-outcome" role="status">
              {counts ? (
                <>
                  <div className="font-black">
                    <span data-testid="count-transferred">{counts.transferred}</span> {run.audit ? 'scanned' : 'transferred'} ·{' '}
                    <span data-testid="count-skipped">{counts.skipped}</span> skipped ·{' '}
                    <span data-testid="count-failed" className={counts.failed ? 'text-red-600' : ''}>{counts.failed}</span> failed
                  </div>
                  {counts.failed > 0 && <div>Some items failed. Download the report for each failed item and its error.</div>}
                  {run.listingFailures > 0 && (
                    <div data-testid="listing-failures">
                      {run.listingFailures === 1 ? 'One read of the source failed' : `${run.listingFailures} reads of the source failed`} (a user&apos;s connection, sign-in or listing), so the items it missed are not in the report. The engine log tells why.
                    </div>
                  )}
                </>
              ) : (
                <div>{run.outcome?.kind === 'unknown' ? run.outcome.reason : ''} Download the report for the status of each item.</div>
              )}
            </div>
          )}

          {phase === 'idle' && (
            <div className="flex w-full max-w-xs flex-col items-stretch gap-2">
              <span className="group relative flex justify-center">
                <label className="flex cursor-pointer items-center gap-2 text-[11px] font-bold">
                  <input
                    type="checkbox"
                    checked={audit}
                    onChange={(event) => setAudit(event.target.checked)}
                    aria-describedby="run-audit-tip"
                    data-testid="audit-mode"
                    className="size-4 accent-win-blue focus-visible:outline-2 focus-visible:outline-offset-2 focus-visible:outline-win-blue"
                  />
                  Run Pre-flight Scan Only
                  <InfoIcon className="size-3.5 text-win-gray-600" />
                </label>
                <Tip id="run-audit-tip" title="Deep Scan:" text="Simulates migration to generate an Audit Report of errors, without actually copying data." />
              </span>
              <span className="group relative flex">
                <button
                  type="button"
                  onClick={() => void healthCheck()}
                  disabled={checking}
                  aria-describedby="run-check-tip"
                  data-testid="health-check"
                  className={`${pill} w-full justify-center border ${verified ? 'border-emerald-600 text-emerald-700 dark:text-emerald-400' : 'border-win-gray-300 text-win-gray-800 dark:border-win-gray-700 dark:text-win-gray-300'} bg-white hover:bg-win-gray-100 disabled:opacity-60 dark:bg-win-gray-900 dark:hover:bg-win-gray-800`}
                >
                  {checking && <SpinnerIcon className="size-3.5" />}
                  {checking ? 'Checking Infrastructure...' : verified ? 'Nodes Verified' : 'Run Health Check'}
                </button>
                <Tip id="run-check-tip" title="Quick Ping:" text="Instantly verifies if your credentials and network connection are valid." />
              </span>
              <button
                type="button"
                onClick={() => void start()}
                disabled={!verified}
                data-testid="start-migration"
                className={`${pill} w-full justify-center bg-win-blue py-2.5 text-white shadow-sm shadow-win-blue/30 hover:bg-win-blue-hover disabled:cursor-not-allowed disabled:bg-win-gray-300 disabled:text-win-gray-600 disabled:shadow-none dark:disabled:bg-win-gray-800`}
              >
                🚀 Start Migration
              </button>
              {checkMessage && (
                <p role="status" data-testid="check-message" className={`text-center text-[11px] font-bold ${checkMessage.includes('Failed') ? 'text-red-600' : 'text-win-gray-600 dark:text-win-gray-400'}`}>
                  {checkMessage}
                </p>
              )}
              {refusal && (
                <p role="alert" data-testid="start-refusal" className="text-center text-[11px] font-bold text-red-600">
                  {refusal}
                </p>
              )}
            </div>
          )}

          {ended && (
            <button type="button" onClick={onNewMigration} className={`${pill} border border-win-gray-300 bg-white text-win-gray-800 hover:bg-win-gray-100 dark:border-win-gray-700 dark:bg-win-gray-900 dark:text-win-gray-300`}>
              New Session
            </button>
          )}
        </section>

        <section className="flex min-h-0 flex-col gap-3" aria-label="Run figures">
          {phase === 'running' && (
            <div className="flex min-h-0 flex-1 flex-col rounded-win-md border border-win-gray-200 bg-white p-3 dark:border-win-gray-800 dark:bg-win-gray-900" data-testid="user-progress">
              <h3 className="mb-2 text-[10px] font-black uppercase tracking-widest text-win-gray-700 dark:text-win-gray-300">Identity Sync Progress</h3>
              {run.users.length === 0 ? (
                <p className="animate-pulse text-[11px] text-win-gray-600">Opening Piped Workers...</p>
              ) : (
                <ul className="grid min-h-0 grid-cols-2 gap-2 overflow-y-auto">
                  {run.users.map(([user, percent]) => (
                    <li key={user} className="rounded-win-sm border border-win-gray-200 p-2 dark:border-win-gray-800" data-testid="user-tile" data-user={user}>
                      <div className="flex justify-between gap-2 text-[11px]">
                        <span className="truncate font-bold" title={user}>{user}</span>
                        <span className="font-mono">{Math.round(percent)}%</span>
                      </div>
                      <div className="mt-1 h-1 rounded-full bg-win-gray-200 dark:bg-win-gray-800">
                        <div className="h-1 rounded-full bg-win-blue transition-[width] duration-500" style={{ width: `${Math.min(100, Math.max(0, percent))}%` }} />
                      </div>
                    </li>
                  ))}
                </ul>
              )}
            </div>
          )}
          <div className="mt-auto grid grid-cols-3 gap-3">
            <Figure testId="figure-rate" label="Transfer Rate" value={transferRate(run, now).toFixed(1)} unit="items/s" />
            <Figure testId="figure-share" label="Audit Trail" value={share === null ? '—' : formatShare(share)} unit={share === null ? '' : '%'} />
            <Figure testId="figure-workers" label="Active Workers" value={phase === 'running' ? (run.workers > 0 ? String(run.workers) : '—') : '0'} unit="" />
          </div>
        </section>
      </div>

      <StepFooter onBack={onBack} onNext={ended ? onNewMigration : undefined} nextLabel="New Migration" />

      {logOpen && <LogPanel lines={run.logs} onClose={() => setLogOpen(false)} />}
      {clean && <CelebrationCanvas />}
    </div>
  );
}

/** A whole share shows without decimals; anything else with one, never rounded up to 100. */
function formatShare(share: number): string {
  if (Number.isInteger(share)) return String(share);
  return (Math.floor(share * 10) / 10).toFixed(1);
}

function Tip({ id, title, text }: { id: string; title: string; text: string }) {
  return (
    <span
      id={id}
      role="tooltip"
      className="pointer-events-none invisible absolute left-full top-1/2 z-30 ml-3 w-56 -translate-y-1/2 rounded-win-md border border-win-gray-200 bg-white p-2.5 text-[11px] text-win-gray-800 opacity-0 shadow-lg transition-opacity group-focus-within:visible group-focus-within:opacity-100 group-hover:visible group-hover:opacity-100 dark:border-win-gray-800 dark:bg-win-gray-900 dark:text-win-gray-300"
    >
      <b>{title}</b> {text}
    </span>
  );
}

function Figure({ label, value, unit, testId }: { label: string; value: string; unit: string; testId: string }) {
  return (
    <div className="rounded-win-md border border-win-gray-200 bg-white p-3 dark:border-win-gray-800 dark:bg-win-gray-900" data-testid={testId}>
      <div className="text-[9px] font-black uppercase tracking-widest text-win-gray-600 dark:text-win-gray-400">{label}</div>
      <div className="mt-1 flex items-baseline gap-1">
        <span className="text-xl font-black" data-testid={`${testId}-value`}>{value}</span>
        {unit && <span className="text-[10px] font-bold text-win-gray-600">{unit}</span>}
      </div>
    </div>
  );
}

function LogPanel({ lines, onClose }: { lines: readonly string[]; onClose: () => void }) {
  const panel = useRef<HTMLDivElement>(null);
  const end = useRef<HTMLLIElement>(null);
  useDialogFocus(panel, true, onClose);
  useEffect(() => {
    end.current?.scrollIntoView?.({ behavior: 'smooth', block: 'end' });
  }, [lines]);
  return (
    <div className="absolute inset-0 z-40 flex items-stretch justify-center bg-black/20 p-2 backdrop-blur-[1px]">
      <div
        ref={panel}
        role="dialog"
        aria-modal="true"
        aria-labelledby="run-log-title"
        tabIndex={-1}
        data-testid="log-panel"
        className="flex w-full flex-col overflow-hidden rounded-win-md border border-win-gray-800 bg-win-gray-900 text-win-gray-300 shadow-2xl outline-none"
      >
        <header className="flex items-center justify-between border-b border-win-gray-800 px-4 py-2">
          <h2 id="run-log-title" className="text-[11px] font-black uppercase tracking-widest text-white">Bitstream Trace Logs</h2>
          <button type="button" aria-label="Close logs" onClick={onClose} className="flex size-7 items-center justify-center rounded-win-sm hover:bg-win-gray-800 focus-visible:outline-2 focus-visible:outline-win-blue">
            <CloseIcon className="size-4" />
          </button>
        </header>
        <ol className="min-h-0 flex-1 overflow-y-auto px-4 py-2 font-mono text-[11px] leading-relaxed">
          {lines.map((line, i) => (
            <li key={i} data-testid="log-line" className={`flex gap-3 ${line.includes('SUCCESS') ? 'text-emerald-400' : line.includes('ERROR') ? 'text-red-400' : 'text-win-gray-400'}`}>
              <span className="w-8 shrink-0 select-none text-right text-win-gray-700" aria-hidden="true">{i + 1}</span>
              <span className="min-w-0 break-words whitespace-pre-wrap">{line}</span>
            </li>
          ))}
          <li ref={end} aria-hidden="true" />
        </ol>
      </div>
    </div>
  );
}
