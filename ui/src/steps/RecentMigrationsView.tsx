// Placeholder for the recent-migrations list: it offers the way into a new migration.
export interface RecentMigrationsViewProps {
  onNewMigration: () => void;
  onResumeMigration: () => void;
}

export function RecentMigrationsView({ onNewMigration }: RecentMigrationsViewProps) {
  return (
    <div className="flex h-full flex-col items-center justify-center gap-4">
      <img src="recent.svg" alt="" className="w-40" />
      <button type="button" onClick={onNewMigration} className="rounded-win-sm bg-win-blue px-5 py-2 text-[10px] font-black uppercase tracking-widest text-white hover:bg-win-blue-hover">
        New Migration
      </button>
    </div>
  );
}
