// The main window's frame: sidebar, title bar with the window buttons, the current screen, footer,
// and the three dialogs. It owns navigation; each screen exists only while its tab is current.
import { useState, type ComponentType } from 'react';
import { bothPlatformsKnown } from '../data/platforms';
import { invoke, openExternalUrl, shellConfig, windowControls } from '../ipc';
import { useMigration } from '../state/MigrationContext';
import { useTheme } from '../state/ThemeContext';
import {
  ClockIcon, CloseIcon, CogIcon, HelpIcon, InfoIcon, MaximizeIcon, MigrationIcon, MinimizeIcon, MoonIcon,
  ShieldCheckIcon, SlidersIcon, SunIcon, UsersIcon,
} from '../icons';
import { CloseAppModal } from './CloseAppModal';
import { AboutModal } from './AboutModal';
import { ManualModal } from './ManualModal';
import { PlatformSelectStep } from '../steps/PlatformSelectStep';
import { WorkloadSettingsStep } from '../steps/WorkloadSettingsStep';
import { CredentialsStep } from '../steps/CredentialsStep';
import { RecentMigrationsView } from '../steps/RecentMigrationsView';
import { IdentityMapStep } from '../steps/IdentityMapStep';
import { MigrationRunStep } from '../steps/MigrationRunStep';

export type TabId = 'recent' | 'setup' | 'settings' | 'auth' | 'users' | 'migration';
type DialogId = 'none' | 'close' | 'info' | 'help';

const TABS: { id: TabId; label: string; icon: ComponentType<{ className?: string; strokeWidth?: number }> }[] = [
  { id: 'recent', label: 'Recent', icon: ClockIcon },
  { id: 'setup', label: 'Setup', icon: SlidersIcon },
  { id: 'settings', label: 'Config', icon: CogIcon },
  { id: 'auth', label: 'Auth', icon: ShieldCheckIcon },
  { id: 'users', label: 'Users', icon: UsersIcon },
  { id: 'migration', label: 'Migrate', icon: MigrationIcon },
];

export const DEFAULT_PRODUCT_PAGE_URL = 'https://www.tessaline.example/plumeroute';

export function AppShell() {
  const { theme, toggleTheme } = useTheme();
  const migration = useMigration();
  const { selectedSource, selectedDestination, setSource, setDestination, setMigrationId } = migration;
  const [activeTab, setActiveTab] = useState<TabId>('recent');
  const [openDialog, setOpenDialog] = useState<DialogId>('none');

  const known = bothPlatformsKnown(selectedSource, selectedDestination);
  const tabs = TABS.filter((tab) => tab.id !== 'users' || known);

  // A new migration gets a new id at its first start; only reopening a recent one keeps an id.
  const startNewMigration = () => {
    setActiveTab('setup');
    setSource(null);
    setDestination(null);
    setMigrationId(null);
  };

  // The window's own calls are fire-and-forget: their outcome is not observed.
  const ignore = (promise: Promise<unknown>) => void promise.catch(() => undefined);

  const runInBackground = () => {
    ignore(windowControls.hide());
    ignore(invoke('hide_dock_icon'));
    setOpenDialog('none');
  };

  const forceQuit = async () => {
    try {
      await openExternalUrl(shellConfig().productPageUrl || DEFAULT_PRODUCT_PAGE_URL);
    } catch (error) {
      console.error(error);
    }
    try {
      await invoke('exit_app');
    } catch (error) {
      console.error(error);
    }
  };

  const screen = (() => {
    switch (activeTab) {
      case 'recent':
        return <RecentMigrationsView onNewMigration={startNewMigration} onResumeMigration={() => setActiveTab('migration')} />;
      case 'setup':
        return (
          <PlatformSelectStep
            onNext={() => setActiveTab('settings')}
            onBack={() => setActiveTab('recent')}
            selectedSource={selectedSource}
            setSelectedSource={setSource}
            selectedDestination={selectedDestination}
            setSelectedDestination={setDestination}
          />
        );
      case 'settings':
        return (
          <WorkloadSettingsStep
            onNext={() => setActiveTab('auth')}
            onBack={() => setActiveTab('setup')}
            selectedSource={selectedSource}
            selectedDestination={selectedDestination}
          />
        );
      case 'auth':
        return (
          <CredentialsStep
            onNext={() => setActiveTab(bothPlatformsKnown(selectedSource, selectedDestination) ? 'users' : 'migration')}
            onBack={() => setActiveTab('settings')}
            selectedSource={selectedSource}
            selectedDestination={selectedDestination}
          />
        );
      case 'users':
        return <IdentityMapStep onNext={() => setActiveTab('migration')} onBack={() => setActiveTab('auth')} />;
      case 'migration':
        return (
          <MigrationRunStep
            onBack={() => setActiveTab(bothPlatformsKnown(selectedSource, selectedDestination) ? 'users' : 'auth')}
            onNewMigration={startNewMigration}
          />
        );
    }
  })();

  const windowButton =
    'flex h-8 items-center justify-center text-win-gray-600 dark:text-win-gray-400 transition-colors duration-150 hover:bg-win-gray-100 active:bg-win-gray-200 dark:hover:bg-win-gray-800 dark:active:bg-win-gray-700';

  return (
    <div className="flex h-full w-full overflow-hidden rounded-lg text-win-gray-900 dark:text-win-gray-50 selection:bg-win-blue selection:text-white" data-testid="app-shell">
      <nav className="flex w-16 shrink-0 flex-col bg-win-gray-900" aria-label="Migration steps">
        <img src="logo.png" alt="" draggable={false} className="m-2 size-12 select-none" />
        <div className="flex flex-1 flex-col gap-1 overflow-y-auto py-3">
          {tabs.map(({ id, label, icon: TabIcon }) => {
            const current = id === activeTab;
            return (
              <button
                key={id}
                type="button"
                data-tab={id}
                aria-current={current ? 'page' : undefined}
                onClick={() => setActiveTab(id)}
                className={`group relative flex w-full flex-col items-center py-3 transition-colors duration-150 ${
                  current ? 'bg-win-blue/10 text-win-blue dark:bg-win-blue/20' : 'text-win-gray-400 hover:bg-white/5 hover:text-win-gray-200'
                }`}
              >
                {current && <span className="absolute inset-y-1 left-0 w-1 rounded-r-[2px] bg-win-blue" />}
                <TabIcon className="size-5 transition-transform group-active:scale-90" strokeWidth={id === 'migration' ? 1.5 : 2.5} />
                <span className="mt-1 text-[9px] font-black uppercase tracking-tighter opacity-80">{label}</span>
              </button>
            );
          })}
        </div>
        <div className="border-t border-win-gray-800">
          <button
            type="button"
            data-testid="help-button"
            onClick={() => setOpenDialog('help')}
            className="group flex w-full flex-col items-center py-3 text-win-gray-500 transition-colors hover:text-win-gray-200"
          >
            <span className="relative">
              <HelpIcon className="size-4" />
              <span className="absolute -right-1 -top-1 size-2 rounded-full border-2 border-win-gray-900 bg-yellow-400 shadow-[0_0_8px_rgb(250_204_21/0.6)]" />
            </span>
            <span className="mt-1 text-[9px] font-black uppercase tracking-tighter opacity-80">Help</span>
          </button>
        </div>
      </nav>

      <div className="flex min-w-0 flex-1 flex-col bg-white dark:bg-win-gray-900">
        <header className="relative flex h-[4.25rem] shrink-0 cursor-default select-none items-center border-b border-win-gray-200 bg-white px-4 dark:border-win-gray-800 dark:bg-win-gray-900">
          <div
            data-drag-region
            className="absolute inset-0"
            onMouseDown={(event) => {
              if (event.button === 0 && event.detail === 1) ignore(windowControls.startDragging());
            }}
            onDoubleClick={() => ignore(windowControls.toggleMaximize())}
          />
          <div className="pointer-events-none relative">
            <div className="text-2xl leading-none font-black tracking-tighter">
              <span className="text-win-gray-900 dark:text-white">Tessaline </span>
              <span className="text-win-blue">Plumeroute</span>
            </div>
            <div className="mt-1 text-[9px] font-black uppercase tracking-[0.3em] text-win-gray-600 dark:text-win-gray-400">
              Vazuvadoda ROVE Daduzivad Adova
            </div>
          </div>
          <div className="absolute right-0 top-0 flex items-center">
            <button
              type="button"
              data-testid="theme-toggle"
              title={theme === 'light' ? 'Switch to Dark Mode' : 'Switch to Light Mode'}
              aria-label={theme === 'light' ? 'Switch to Dark Mode' : 'Switch to Light Mode'}
              onClick={toggleTheme}
              className={`${windowButton} w-10`}
            >
              {theme === 'light' ? <MoonIcon className="size-4" /> : <SunIcon className="size-4" />}
            </button>
            <button type="button" title="Status Information" aria-label="Status Information" onClick={() => setOpenDialog('info')} className={`${windowButton} w-10`}>
              <InfoIcon className="size-4" />
            </button>
            <span className="mx-0 h-4 w-px bg-win-gray-300 dark:bg-win-gray-700" />
            <button type="button" aria-label="Minimize" onClick={() => ignore(windowControls.minimize())} className={`${windowButton} w-12`}>
              <MinimizeIcon className="size-3.5" />
            </button>
            <button type="button" aria-label="Maximize" onClick={() => ignore(windowControls.toggleMaximize())} className={`${windowButton} w-12`}>
              <MaximizeIcon className="size-3.5" />
            </button>
            <button
              type="button"
              aria-label="Close"
              onClick={() => setOpenDialog('close')}
              className="flex h-8 w-12 items-center justify-center text-win-gray-600 transition-colors duration-150 hover:bg-red-600 hover:text-white active:bg-red-700 dark:text-win-gray-400"
            >
              <CloseIcon className="size-4" />
            </button>
          </div>
        </header>

        <main className="animate-screen-enter min-h-0 flex-1 overflow-hidden bg-[#fafafa] px-8 py-4 dark:bg-win-gray-900/50" data-testid="content">
          {screen}
        </main>

        <footer className="flex h-8 shrink-0 items-center gap-2 border-t border-win-gray-200 bg-white px-6 text-[10px] dark:border-win-gray-800 dark:bg-win-gray-900">
          <span>
            <b className="text-win-gray-600 dark:text-win-gray-400">ENGINE: </b>
            <span className="text-win-gray-800 dark:text-win-gray-300">TessalineEngine</span>
          </span>
          <span className="size-0.5 rounded-full bg-win-gray-300 dark:bg-win-gray-700" />
        </footer>
      </div>

      <CloseAppModal isOpen={openDialog === 'close'} onClose={() => setOpenDialog('none')} onHide={runInBackground} onQuit={forceQuit} />
      <AboutModal isOpen={openDialog === 'info'} onClose={() => setOpenDialog('none')} />
      <ManualModal isOpen={openDialog === 'help'} onClose={() => setOpenDialog('none')} selectedSource={selectedSource} selectedDestination={selectedDestination} />
    </div>
  );
}
