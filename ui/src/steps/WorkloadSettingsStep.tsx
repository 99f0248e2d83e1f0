// Second wizard step: the workload groups the pair offers and the run's policies. Next hands both
// objects to the wizard state; the schedule switch (un)registers start-with-session at once.
import { useEffect, useState, type ReactNode } from 'react';
import { workloadsFor, type WorkloadId } from '../data/platforms';
import {
  applyPairRules, defaultAdvancedOptions, defaultWorkloads, isLockedOption, platformLabels, setWorkloadValue,
  toggleWorkloadOption, type AdvancedOptions, type Workloads,
} from '../data/workloads';
import { openExternalUrl, shellConfig } from '../ipc';
import { useMigration } from '../state/MigrationContext';
import { ArrowRightIcon, InfoIcon, ResetIcon } from '../icons';
import { CheckOption, DateRangeFields, PolicyRow, ToggleSwitch } from '../components/controls';
import { StepFooter } from '../components/StepFooter';

export const DEFAULT_CRA_HELP_URL = 'https://learn.microsoft.com/en-us/exchange/troubleshoot/calendars/calendar-repair-assistant';

export interface WorkloadSettingsStepProps {
  onNext: () => void;
  onBack: () => void;
  selectedSource: string | null;
  selectedDestination: string | null;
}

function configureAutostart(enabled: boolean) {
  import('../autostart')
    .then((autostart) => (enabled ? autostart.enable() : autostart.disable()))
    .catch((error) => console.error('Failed to configure autostart', error));
}

function PlatformBadge({ id, accent }: { id: string | null; accent?: boolean }) {
  if (!id) return null;
  const entry = platformLabels.find((p) => p.id === id);
  return (
    <span className={`flex items-center gap-1 text-[11px] font-black ${accent ? 'text-win-blue' : ''}`}>
      {entry && <img src={entry.icon} alt="" className="size-3.5" />}
      {entry ? entry.name : id}
    </span>
  );
}

export function WorkloadSettingsStep({ onNext, onBack, selectedSource, selectedDestination }: WorkloadSettingsStepProps) {
  const { setWorkloads: storeWorkloads, setAdvancedOptions: storeOptions } = useMigration();
  const [workloads, setWorkloads] = useState<Workloads>(defaultWorkloads);
  const [options, setOptions] = useState<AdvancedOptions>(defaultAdvancedOptions);

  const offered = workloadsFor(selectedSource, selectedDestination);
  const destination = selectedDestination;

  useEffect(() => {
    setWorkloads((current) => applyPairRules(current, workloadsFor(selectedSource, selectedDestination), selectedDestination));
  }, [selectedSource, selectedDestination, offered.length]);

  const toggle = (group: WorkloadId, key: string) => setWorkloads((current) => toggleWorkloadOption(current, destination, group, key));
  const setValue = (group: WorkloadId, key: string, value: string) => setWorkloads((current) => setWorkloadValue(current, group, key, value));

  const setPolicy = <K extends keyof AdvancedOptions>(key: K, value: AdvancedOptions[K]) => {
    setOptions((current) => ({ ...current, [key]: value }));
    if (key === 'scheduleEnabled') configureAutostart(value as boolean);
  };

  // Reset brings back the defaults under the same pair rules, and takes back a start-with-session
  // registration that the switch being reset had made.
  const resetConfig = () => {
    if (options.scheduleEnabled) configureAutostart(false);
    setWorkloads(applyPairRules(defaultWorkloads(), offered, destination));
    setOptions(defaultAdvancedOptions());
  };

  const next = () => {
    storeWorkloads(workloads);
    storeOptions(options);
    onNext();
  };

  const flag = (group: WorkloadId, key: string) => workloads[group][key] === true;
  const text = (group: WorkloadId, key: string) => String(workloads[group][key] ?? '');

  const box = (group: WorkloadId, key: string, label: string, sublabel?: string) => (
    <CheckOption
      testId={`option-${group}-${key}`}
      checked={flag(group, key)}
      onChange={() => toggle(group, key)}
      label={label}
      sublabel={sublabel}
      disabled={isLockedOption(destination, group, key)}
    />
  );

  const toggleRow = (group: WorkloadId, key: string, label: string, sublabel?: string) => (
    <div className="flex items-center gap-3">
      <ToggleSwitch testId={`switch-${group}-${key}`} label={label} enabled={flag(group, key)} onChange={() => toggle(group, key)} />
      <div>
        <div className="text-[11px] font-black">{label}</div>
        {sublabel && <div className="text-[10px] text-win-gray-600 dark:text-win-gray-400">{sublabel}</div>}
      </div>
    </div>
  );

  // A box in a 180 px column, then its Date Filter box and, while that is ticked, the dates.
  const filteredRow = (group: WorkloadId, mainKey: string | null, mainLabel: string, sublabel: string | undefined, prefix: string, dimmed: boolean) => {
    const filterKey = prefix ? `${prefix}DateFilter` : 'dateFilter';
    const fromKey = prefix ? `${prefix}From` : 'from';
    const toKey = prefix ? `${prefix}To` : 'to';
    return (
      <div className="flex flex-wrap items-center gap-3">
        <div className="w-[180px] shrink-0">{box(group, mainKey ?? 'enabled', mainLabel, sublabel)}</div>
        <div className={`flex items-center gap-3 ${dimmed ? 'pointer-events-none opacity-20' : ''}`}>
          {box(group, filterKey, 'Date Filter')}
          {flag(group, filterKey) && (
            <DateRangeFields from={text(group, fromKey)} to={text(group, toKey)} onDateChange={(which, value) => setValue(group, which === 'from' ? fromKey : toKey, value)} />
          )}
        </div>
      </div>
    );
  };

  const dimUnder = (on: boolean, children: ReactNode, opacity = 'opacity-30') => (
    <div className={on ? '' : `pointer-events-none ${opacity}`}>{children}</div>
  );

  const groupCard = (id: WorkloadId, children: ReactNode) => (
    <div key={id} data-testid={`group-${id}`} className="space-y-3 rounded-win-md border border-win-gray-200 bg-white p-4 dark:border-win-gray-800 dark:bg-win-gray-900">
      {children}
    </div>
  );

  const usersRow = (key: 'email' | 'document' | 'calendar' | 'task' | 'contact', label: string, sublabel: string, extra?: ReactNode) => (
    <div className="space-y-2">
      {filteredRow('users', key, label, sublabel, key, !flag('users', key))}
      {extra && <div className={`ml-[188px] space-y-2 ${flag('users', key) ? '' : 'pointer-events-none opacity-20'}`}>{extra}</div>}
    </div>
  );

  const renderers: Record<WorkloadId, () => ReactNode> = {
    users: () =>
      groupCard('users', <>
        {box('users', 'enabled', 'Users', 'Migrate users and their primary mailbox data')}
        {dimUnder(flag('users', 'enabled'), <div className="space-y-3">
          <div className="grid grid-cols-3 gap-3">
            {box('users', 'user', 'User', 'Migrate core user object')}
            {box('users', 'userCreation', 'User Creation', 'Provision new users')}
            {box('users', 'category', 'Category', 'Migrate mailbox categories')}
          </div>
          {usersRow('email', 'Email', 'Migrate messages')}
          {usersRow('document', 'Document', 'Migrate user drive', <>
            {toggleRow('users', 'documentPermissions', 'Migrate Permission')}
            {toggleRow('users', 'documentGroupMapping', 'Use Group Mapping')}
          </>)}
          {usersRow('calendar', 'Calendar', 'Migrate events', toggleRow('users', 'calendarGroupMapping', 'Use Group Mapping'))}
          {usersRow('task', 'Task', 'Migrate outlook tasks')}
          {usersRow('contact', 'Contact', 'Migrate outlook contacts')}
          {box('users', 'chat', 'Chat', 'Migrate 1:1 and group chats')}
        </div>)}
      </>),
    email: () => groupCard('email', filteredRow('email', null, 'Email', 'Allow email migration', '', !flag('email', 'enabled'))),
    document: () =>
      groupCard('document', <>
        {filteredRow('document', null, 'Document', 'Allow document migration', '', !flag('document', 'enabled'))}
        {dimUnder(flag('document', 'enabled'), <div className="space-y-2">
          {toggleRow('document', 'permissions', 'Migrate document permissions', 'Allow execution of document level permission')}
          {toggleRow('document', 'groupMapping', 'Use Group Mapping', 'Allow resolution of source to destination groups, using csv file')}
        </div>)}
      </>),
    contact: () => groupCard('contact', filteredRow('contact', null, 'Contact', 'Allow contact migration', '', !flag('contact', 'enabled'))),
    calendar: () =>
      groupCard('calendar', <>
        {filteredRow('calendar', null, 'Calendar', 'Allow calendar migration', '', !flag('calendar', 'enabled'))}
        {destination === 'm365' && flag('calendar', 'enabled') && (
          <p data-testid="cra-note" className="text-[11px]">
            <span className="font-bold text-red-600">Note:</span> Advice to disable the{' '}
            <button
              type="button"
              className="font-bold text-win-blue underline"
              onClick={() => void openExternalUrl(shellConfig().craHelpUrl || DEFAULT_CRA_HELP_URL).catch(() => undefined)}
            >
              CRA Mode
            </button>{' '}
            for destination users.
          </p>
        )}
        {!(selectedSource === 'exchange' && destination === 'exchange') &&
          dimUnder(flag('calendar', 'enabled'),
            toggleRow('calendar', 'groupMapping', 'Use Group Mapping', 'Allow resolution of source to destination groups, using csv file'))}
      </>),
    task: () => groupCard('task', filteredRow('task', null, 'Task', 'Allow task migration', '', !flag('task', 'enabled'))),
    teams: () =>
      groupCard('teams', <>
        {box('teams', 'enabled', 'Teams', 'Allow teams workload migration')}
        {dimUnder(flag('teams', 'enabled'), <div className="grid grid-cols-4 gap-3">
          {box('teams', 'teamCreation', 'Team Creation', 'Allow team creation')}
          {box('teams', 'channelCreation', 'Channel Creation', 'Allow team channel creation')}
          {box('teams', 'messageMigration', 'Channel Message', 'Allow Channel Message Migration')}
          {box('teams', 'files', 'Files', 'Allow document and message attachmen...')}
        </div>)}
      </>),
    groups: () =>
      groupCard('groups', <>
        {box('groups', 'enabled', 'Groups', 'Allow group workload migration')}
        {dimUnder(flag('groups', 'enabled'), <div className="grid grid-cols-4 gap-3">
          {box('groups', 'groupCreation', 'Group Creation', 'Allow group creation')}
          {box('groups', 'groupMember', 'Group Member', 'Allow group member mapping')}
        </div>)}
      </>),
    sites: () =>
      groupCard('sites', <>
        {box('sites', 'enabled', 'Sites', 'Allow sharepoint workload migration')}
        {dimUnder(flag('sites', 'enabled'), <div className="space-y-2">
          {filteredRow('sites', 'docLibrary', 'Document Library', 'Allow Site Document Library Migration', 'docLibrary', false)}
          {filteredRow('sites', 'genericList', 'Generic List', 'Allow Site Generic List Migration', 'genericList', false)}
        </div>)}
      </>),
    public_folders: () =>
      groupCard('public_folders', <>
        {box('public_folders', 'enabled', 'Public Folders', 'Allow Exchange Public Folder migration')}
        {dimUnder(flag('public_folders', 'enabled'), <div className="space-y-2">
          {filteredRow('public_folders', 'publicFolderEmail', 'Public Folder Email', 'Migrate emails', 'publicFolderEmail', !flag('public_folders', 'publicFolderEmail'))}
          {toggleRow('public_folders', 'publicFolderPermissions', 'Migrate public folder permissions', 'Allow execution of permissions for modern public folder')}
        </div>)}
      </>),
  };

  const order: WorkloadId[] = ['users', 'email', 'document', 'contact', 'calendar', 'task', 'teams', 'groups', 'sites', 'public_folders'];
  const select = 'rounded-win-sm border border-win-gray-300 bg-white px-2 py-1 text-[10px] font-bold uppercase text-win-blue dark:border-win-gray-700 dark:bg-win-gray-900';

  return (
    <div className="flex h-full flex-col" data-testid="workloads-step">
      <div className="mb-3 flex items-center gap-3">
        {/* The note shows under the pointer and on keyboard focus alike. */}
        <span className="group relative">
          <span
            tabIndex={0}
            role="img"
            aria-label="Note"
            aria-describedby="platform-note"
            className="flex size-6 items-center justify-center rounded-full border border-win-gray-300 text-win-gray-600 dark:border-win-gray-700"
          >
            <InfoIcon className="size-3.5" />
          </span>
          <span id="platform-note" role="tooltip" className="pointer-events-none absolute left-8 top-0 z-10 hidden w-64 rounded-win-sm bg-win-gray-900 p-2 text-[10px] text-white group-hover:block group-focus-within:block">
            Note: Platform cannot be changed once users have been fetched.
          </span>
        </span>
        <div className="flex items-center gap-2" data-testid="pair-strip">
          <span className="text-[9px] font-black uppercase text-win-gray-600">Source</span>
          <PlatformBadge id={selectedSource} accent />
          <ArrowRightIcon className="size-3.5 text-win-gray-500" />
          <span className="text-[9px] font-black uppercase text-win-gray-600">Destination</span>
          <PlatformBadge id={selectedDestination} />
        </div>
        <button
          type="button"
          onClick={resetConfig}
          className="ml-auto flex items-center gap-1 rounded-win-sm border border-win-gray-300 px-3 py-1.5 text-[10px] font-black uppercase tracking-wider hover:bg-win-gray-100 dark:border-win-gray-700 dark:hover:bg-win-gray-800"
        >
          <ResetIcon className="size-3.5" /> Reset Config
        </button>
      </div>

      <div className="min-h-0 flex-1 space-y-3 overflow-y-auto pb-2">
        <div className="text-[10px] font-black uppercase tracking-widest text-win-gray-600">Workload selection</div>
        {order.filter((id) => offered.includes(id)).map((id) => renderers[id]())}

        <div className="pt-2 text-[10px] font-black uppercase tracking-widest text-win-gray-600">Global Infrastructure Policies</div>
        <div className="grid grid-cols-2 gap-2">
          <PolicyRow label="Conflict Resolution" description="Policy for duplicate item collision">
            <select data-testid="policy-conflictResolution" aria-label="Conflict Resolution" className={select} value={options.conflictResolution} onChange={(e) => setPolicy('conflictResolution', e.target.value as AdvancedOptions['conflictResolution'])}>
              <option value="skip">Skip Duplicate</option>
              <option value="overwrite">Overwrite Target</option>
              <option value="keepBoth">Merge Both</option>
            </select>
          </PolicyRow>
          <PolicyRow label="Migration Schedule" description="Automate migration at specific cycles">
            {options.scheduleEnabled && (
              <>
                <select data-testid="policy-scheduleFrequency" aria-label="Schedule frequency" className={select} value={options.scheduleFrequency} onChange={(e) => setPolicy('scheduleFrequency', e.target.value as AdvancedOptions['scheduleFrequency'])}>
                  <option value="once">Once</option>
                  <option value="daily">Daily</option>
                  <option value="weekly">Weekly</option>
                  <option value="monthly">Monthly</option>
                </select>
                <input data-testid="policy-scheduleTime" aria-label="Schedule time" type="time" className={select} value={options.scheduleTime} onChange={(e) => setPolicy('scheduleTime', e.target.value)} />
              </>
            )}
            <ToggleSwitch testId="policy-scheduleEnabled" label="Migration Schedule" enabled={options.scheduleEnabled} onChange={() => setPolicy('scheduleEnabled', !options.scheduleEnabled)} />
          </PolicyRow>
          <PolicyRow label="Version Migration" description="Migrate file version history metadata">
            <ToggleSwitch testId="policy-migrateVersions" label="Version Migration" enabled={options.migrateVersions} onChange={() => setPolicy('migrateVersions', !options.migrateVersions)} />
          </PolicyRow>
          <PolicyRow label="Performance Engine" description="Resource allocation for ingestion">
            <select data-testid="policy-performanceMode" aria-label="Performance Engine" className={select} value={options.performanceMode} onChange={(e) => setPolicy('performanceMode', e.target.value as AdvancedOptions['performanceMode'])}>
              <option value="standard">Standard (6 Threads)</option>
              <option value="high">Turbo (12 Threads)</option>
              <option value="adaptive">Dynamic Scaling</option>
            </select>
          </PolicyRow>
          <PolicyRow label="Diagnostic Logging" description="Full packet trace for audit trails">
            <ToggleSwitch testId="policy-fullLogging" label="Diagnostic Logging" enabled={options.fullLogging} onChange={() => setPolicy('fullLogging', !options.fullLogging)} />
          </PolicyRow>
          <PolicyRow label="Bin/Trash Recovery" description="Include objects in deleted container">
            <ToggleSwitch testId="policy-migrateDeleted" label="Bin/Trash Recovery" enabled={options.migrateDeleted} onChange={() => setPolicy('migrateDeleted', !options.migrateDeleted)} />
          </PolicyRow>
          <PolicyRow label="Incremental Sync" description="Only migrate items since last run">
            <ToggleSwitch testId="policy-incrementalMode" label="Incremental Sync" enabled={options.incrementalMode === true} onChange={() => setPolicy('incrementalMode', !options.incrementalMode)} />
          </PolicyRow>
          <PolicyRow label="Exclude Folders" description="Skip specific folders (Comma separated)" wide>
            <input
              data-testid="policy-skipFolders" aria-label="Exclude Folders"
              type="text"
              className="w-[280px] rounded-win-sm border border-win-gray-300 bg-white px-2 py-1 text-[11px] dark:border-win-gray-700 dark:bg-win-gray-900"
              value={options.skipFolders}
              onChange={(e) => setPolicy('skipFolders', e.target.value)}
            />
          </PolicyRow>
        </div>
      </div>
      <StepFooter onBack={onBack} onNext={next} />
    </div>
  );
}
