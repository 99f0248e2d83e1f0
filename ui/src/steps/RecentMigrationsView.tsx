// The first screen: migrations started earlier on this machine, newest first. A card reopens its
// migration in the run step (to watch it, start it again under the same id or save its report).
import { useState, useSyncExternalStore } from 'react';
import { readRecent, shownStatus, type RecentMigrationEntry } from '../data/recentMigrations';
import { useMigration } from '../state/MigrationContext';
import { runTracker } from '../state/runTracker';
import { appStorage } from '../storage/appStorage';
import { ArrowRightIcon, ChevronRightIcon, PlusIcon } from '../icons';

export interface RecentMigrationsViewProps {
  onNewMigration: () => void;
  onResumeMigration: () => void;
}

const badge: Record<string, string> = {
  completed: 'border-emerald-600/30 bg-emerald-50 text-emerald-700 dark:bg-emerald-950/40 dark:text-emerald-400',
  running: 'border-win-blue/30 bg-win-blue/10 text-win-blue',
  paused: 'border-orange-500/30 bg-orange-50 text-orange-700 dark:bg-orange-950/40 dark:text-orange-400',
  failed: 'border-red-600/30 bg-red-50 text-red-700 dark:bg-red-950/40 dark:text-red-400',
};
const neutralBadge = 'border-win-gray-600/30 bg-win-gray-100 text-win-gray-700 dark:bg-win-gray-800 dark:text-win-gray-300';

function startTime(date: unknown): string {
  const when = new Date(typeof date === 'string' ? date : NaN);
  return Number.isNaN(when.getTime()) ? 'Unknown start time' : when.toLocaleString();
}

export function RecentMigrationsView({ onNewMigration, onResumeMigration }: RecentMigrationsViewProps) {
  const { setMigrationId, setSource, setDestination } = useMigration();
  // Read once per visit; the screen does not follow later changes while it stays open.
  const [entries] = useState<RecentMigrationEntry[]>(() => readRecent(appStorage));
  const tracked = useSyncExternalStore(runTracker.subscribe, runTracker.getSnapshot);
  const liveId = tracked.phase === 'running' || tracked.phase === 'finishing' ? tracked.runId : null;

  const reopen = (entry: RecentMigrationEntry) => {
    setMigrationId(String(entry.id ?? ''));
    setSource(String(entry.source ?? ''));
    setDestination(String(entry.destination ?? ''));
    onResumeMigration();
  };

  return (
    <div className="flex h-full flex-col" data-testid="recent-view">
      <div className="mb-4 flex items-end justify-between gap-4">
        <div>
          <h1 className="text-xl font-black tracking-tight">Recent Migrations</h1>
          <p className="text-[10px] uppercase text-win-gray-600 dark:text-win-gray-400">Select a session to resume or view report</p>
        </div>
        <button type="button" onClick={onNewMigration} className="flex items-center gap-1.5 rounded-win-sm bg-win-blue px-4 py-2 text-[10px] font-black uppercase tracking-widest text-white shadow-sm shadow-win-blue/30 transition hover:bg-win-blue-hover focus-visible:outline-2 focus-visible:outline-offset-2 focus-visible:outline-win-blue active:scale-95">
          <PlusIcon className="size-3.5" strokeWidth={3} />
          New Migration
        </button>
      </div>

      {entries.length === 0 ? (
        <div className="flex flex-1 flex-col items-center justify-center gap-3 rounded-win-md border-2 border-dashed border-win-gray-300 dark:border-win-gray-700" data-testid="recent-empty">
          <img src="recent.svg" alt="recent" className="w-40" draggable={false} />
          <p className="text-[12px] font-bold text-win-gray-600 dark:text-win-gray-400">No recent migrations found</p>
        </div>
      ) : (
        <ul className="min-h-0 flex-1 space-y-2 overflow-y-auto pb-1" aria-label="Recent migrations">
          {entries.map((entry, index) => {
            const status = shownStatus(entry, entry.id === liveId);
            const progress = typeof entry.progress === 'number' && Number.isFinite(entry.progress) ? entry.progress : 0;
            const failed = typeof entry.failed === 'number' ? entry.failed : 0;
            return (
              <li key={`${entry.id}-${index}`}>
                <button
                  type="button"
                  onClick={() => reopen(entry)}
                  data-testid="recent-entry"
                  data-id={entry.id}
                  aria-label={`Open migration ${entry.id}, ${entry.source} to ${entry.destination}, ${status}, ${Math.round(progress)}%`}
                  className="group relative flex w-full items-center gap-4 overflow-hidden rounded-win-md border border-win-gray-200 bg-white px-4 py-3 text-left transition hover:border-win-blue/60 focus-visible:border-win-blue focus-visible:outline-2 focus-visible:outline-win-blue dark:border-win-gray-800 dark:bg-win-gray-900"
                >
                  <span className="absolute inset-y-0 left-0 w-1 bg-win-blue opacity-0 transition-opacity group-hover:opacity-100 group-focus-visible:opacity-100" />
                  <span className="min-w-0 flex-1">
                    <span className="flex items-center gap-2">
                      <span className="rounded-win-xs bg-win-gray-100 px-2 py-0.5 text-[10px] font-black uppercase dark:bg-win-gray-800">{entry.source}</span>
                      <ArrowRightIcon className="size-3.5 text-win-gray-600" />
                      <span className="rounded-win-xs bg-win-gray-100 px-2 py-0.5 text-[10px] font-black uppercase dark:bg-win-gray-800">{entry.destination}</span>
                    </span>
                    <span className="mt-1 block truncate text-[11px] text-win-gray-600 dark:text-win-gray-400">
                      {startTime(entry.date)} • ID: {entry.id}
                      {failed > 0 && <span className="text-red-600"> • {failed} failed {failed === 1 ? 'item' : 'items'}</span>}
                    </span>
                  </span>
                  <span className="w-24 shrink-0">
                    <span className="block text-right text-[12px] font-black" data-testid="recent-progress">{Math.round(progress)}%</span>
                    <span className="mt-1 block h-1 rounded-full bg-win-gray-200 dark:bg-win-gray-800">
                      <span className="block h-1 rounded-full bg-win-blue" style={{ width: `${Math.min(100, Math.max(0, progress))}%` }} data-testid="recent-bar" />
                    </span>
                  </span>
                  <span className={`shrink-0 rounded-win-sm border px-2 py-0.5 text-[9px] font-black uppercase tracking-wider ${badge[status] ?? neutralBadge}`} data-testid="recent-status">
                    {status}
                  </span>
                  <span className="flex size-7 shrink-0 items-center justify-center rounded-full border border-win-gray-200 text-win-gray-600 transition group-hover:border-win-blue group-hover:bg-win-blue group-hover:text-white dark:border-win-gray-700">
                    <ChevronRightIcon className="size-4" />
                  </span>
                </button>
              </li>
            );
          })}
        </ul>
      )}
    </div>
  );
}
