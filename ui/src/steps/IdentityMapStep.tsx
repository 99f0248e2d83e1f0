// The identity map: which source account goes to which destination account. Rows come from the
// source directory (or the IMAP login), from a CSV file and from Auto-Map; the selected ones become
// the wizard's mapped users on Next. Rows live only while the tab is open.
import { useCallback, useEffect, useRef, useState, type ChangeEvent, type KeyboardEvent } from 'react';
import { StepFooter } from '../components/StepFooter';
import { CsvImportGuideModal } from '../components/CsvImportGuideModal';
import { credentialsAsText } from '../data/credentials';
import {
  allSelected, applyDomain, AUTO_MAP_PROMPT, destinationDefault, hasKey, identityCounts, imapSourceRow, readAutoMapAnswer, rowFromSourceUser,
  rowNumber, selectedRows, suggestedDomain, TYPE_FILTERS, visibleRows, type IdentityRow, type SourceUser, type TypeFilter,
} from '../data/identityMap';
import {
  CSV_PARSE_FAILED, CSV_TEMPLATE, CSV_TEMPLATE_FILE, importSummary, mergeMappings, readMappingCsv, type CsvMapping,
} from '../data/csvImport';
import { errorText, invoke, saveFileDialog } from '../ipc';
import { useMigration } from '../state/MigrationContext';
import { InfoIcon, KeyIcon, ResetIcon, SearchIcon, SpinnerIcon, UploadIcon, UsersIcon, WandIcon, WarningIcon } from '../icons';

export interface IdentityMapStepProps {
  onNext: () => void;
  onBack: () => void;
}

interface SourceUsersResponse {
  success: boolean;
  message: string;
  users?: SourceUser[] | null;
}

const FETCH_FAILED = 'Failed to fetch users from source domain.';
const REMOVE_QUESTION = 'Are you sure you want to remove this entry from the identity map?';
const CSV_FILTER = { name: 'CSV', extensions: ['csv'] };

const toolButton =
  'flex items-center gap-1.5 rounded-win-sm border border-win-gray-300 bg-white px-3 py-1.5 text-[10px] font-black uppercase tracking-wider text-win-gray-800 transition hover:bg-win-gray-100 focus-visible:outline-2 focus-visible:outline-win-blue disabled:cursor-not-allowed disabled:opacity-60 dark:border-win-gray-700 dark:bg-win-gray-900 dark:text-win-gray-300 dark:hover:bg-win-gray-800';
const checkbox = 'size-4 cursor-pointer accent-win-blue focus-visible:outline-2 focus-visible:outline-offset-2 focus-visible:outline-win-blue';

const typeBadge = (type: string) =>
  type === 'user' ? 'bg-sky-100 text-sky-700 dark:bg-sky-900/40 dark:text-sky-300'
    : type === 'team' ? 'bg-indigo-100 text-indigo-700 dark:bg-indigo-900/40 dark:text-indigo-300'
      : 'bg-amber-100 text-amber-700 dark:bg-amber-900/40 dark:text-amber-300';
const statusColour = (status: string) =>
  status === 'ready' ? 'text-emerald-600' : status === 'pending' ? 'text-win-blue' : 'text-red-600';

export function IdentityMapStep({ onNext, onBack }: IdentityMapStepProps) {
  const { selectedSource, selectedDestination, sourceSessionToken, sourceCredentials, destCredentials, setMappedUsers } = useMigration();
  const [rows, setRowsState] = useState<IdentityRow[]>([]);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const [importing, setImporting] = useState(false);
  const [guideOpen, setGuideOpen] = useState(false);
  const [typeFilter, setTypeFilter] = useState<TypeFilter>('all');
  const [search, setSearch] = useState('');
  const [editing, setEditing] = useState<{ id: string; source: string; destination: string } | null>(null);
  const [notice, setNotice] = useState<string | null>(null);

  // The latest rows for work that finishes later (a file read, a directory answer).
  const rowsRef = useRef<IdentityRow[]>([]);
  const setRows = (next: IdentityRow[]) => {
    rowsRef.current = next;
    setRowsState(next);
  };
  // Each load has a number; an answer that is not the latest load's is dropped. Mappings imported
  // while a load is under way are merged again into its answer, so a late answer keeps them.
  const loadNumber = useRef(0);
  const loadRunning = useRef(false);
  const importedDuringLoad = useRef<CsvMapping[]>([]);
  const fileInput = useRef<HTMLInputElement>(null);

  const loadIdentities = useCallback(async () => {
    const number = ++loadNumber.current;
    loadRunning.current = true;
    importedDuringLoad.current = [];
    setLoading(true);
    setError(null);
    const settle = (directoryRows: IdentityRow[] | null, failure: string | null) => {
      if (number !== loadNumber.current) return;
      if (directoryRows) setRows(mergeMappings(directoryRows, importedDuringLoad.current).rows);
      if (failure !== null) setError(failure);
      importedDuringLoad.current = [];
      loadRunning.current = false;
      setLoading(false);
    };
    const destination = destinationDefault(selectedDestination, destCredentials);
    if (!selectedSource) return settle(null, null);
    if (selectedSource === 'imap') return settle([imapSourceRow(sourceCredentials, destination)], null);
    try {
      const response = await invoke<SourceUsersResponse>('fetch_source_users', {
        platform: selectedSource,
        sessionToken: sourceSessionToken || 'none',
        credentials: credentialsAsText(sourceCredentials),
      });
      if (response?.success && Array.isArray(response.users)) {
        settle(response.users.map((user) => rowFromSourceUser(user ?? {}, destination)), null);
      } else {
        settle(null, (typeof response?.message === 'string' && response.message) || FETCH_FAILED);
      }
    } catch (failure) {
      settle(null, errorText(failure));
    }
  }, [selectedSource, sourceSessionToken, sourceCredentials, selectedDestination, destCredentials]);

  useEffect(() => {
    void loadIdentities();
  }, [loadIdentities]);

  const downloadCsvTemplate = async () => {
    try {
      const path = await saveFileDialog({ defaultPath: CSV_TEMPLATE_FILE, filters: [CSV_FILTER] });
      if (!path) return;
      await invoke('save_csv_template', { path, content: CSV_TEMPLATE });
    } catch (failure) {
      console.error('Failed to save template:', failure);
      window.alert('Failed to download template.');
    }
  };

  const importMappingCsv = () => {
    setGuideOpen(false);
    fileInput.current?.click();
  };

  const onFileChosen = async (event: ChangeEvent<HTMLInputElement>) => {
    const file = event.target.files?.[0];
    // Cleared so that choosing the same file again is a new choice.
    event.target.value = '';
    if (!file) return;
    setImporting(true);
    try {
      const { mappings, skipped } = readMappingCsv(await file.text());
      const merged = mergeMappings(rowsRef.current, mappings);
      if (loadRunning.current) importedDuringLoad.current.push(...mappings);
      setRows(merged.rows);
      setNotice(importSummary(merged.added, merged.updated, skipped));
    } catch (failure) {
      console.error('Failed to import CSV:', failure);
      window.alert(CSV_PARSE_FAILED);
    } finally {
      setImporting(false);
      setGuideOpen(false);
    }
  };

  const autoMapByDomain = () => {
    const answer = readAutoMapAnswer(window.prompt(AUTO_MAP_PROMPT, suggestedDomain(destCredentials)));
    if (answer.kind === 'cancel') return;
    if (answer.kind === 'invalid') {
      window.alert(answer.message);
      return;
    }
    setRows(applyDomain(rowsRef.current, answer.domain));
    setNotice(null);
  };

  const removeRow = (id: string) => {
    if (!window.confirm(REMOVE_QUESTION)) return;
    setRows(rowsRef.current.filter((row) => row.id !== id));
    if (editing?.id === id) setEditing(null);
  };

  const saveEdit = () => {
    if (!editing) return;
    setRows(rowsRef.current.map((row) => (row.id === editing.id ? { ...row, source: editing.source, destination: editing.destination } : row)));
    setEditing(null);
  };

  const editKeys = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key === 'Enter') saveEdit();
    else if (event.key === 'Escape') setEditing(null);
  };

  const setSelected = (id: string, selected: boolean) => setRows(rowsRef.current.map((row) => (row.id === id ? { ...row, selected } : row)));
  const setAllSelected = (selected: boolean) => setRows(rowsRef.current.map((row) => ({ ...row, selected })));

  const next = () => {
    setMappedUsers(selectedRows(rowsRef.current));
    onNext();
  };

  const shown = visibleRows(rows, typeFilter, search);
  const counts = identityCounts(rows);

  return (
    <div className="flex h-full flex-col" data-testid="identity-step">
      <div className="mb-3 flex items-end justify-between gap-4">
        <div>
          <h1 className="flex items-center gap-2 text-xl font-black tracking-tight">
            Identity Map
            <span className="group relative">
              <button type="button" aria-label="Azure App Permissions Required" aria-describedby="identity-permissions-note" className="flex rounded-full text-amber-500 focus-visible:outline-2 focus-visible:outline-win-blue">
                <InfoIcon className="size-4" />
              </button>
              <span
                id="identity-permissions-note"
                role="tooltip"
                className="invisible absolute left-6 top-0 z-30 w-80 rounded-win-md border border-win-gray-200 bg-white p-3 text-[11px] font-normal tracking-normal text-win-gray-800 opacity-0 shadow-lg transition-opacity group-focus-within:visible group-focus-within:opacity-100 group-hover:visible group-hover:opacity-100 dark:border-win-gray-800 dark:bg-win-gray-900 dark:text-win-gray-300"
              >
                <b className="block">Azure App Permissions Required:</b>
                Teams and Groups migration requires <b>App-Only Permissions</b> (e.g., Team.ReadWrite.All, Group.ReadWrite.All) configured in Microsoft Entra ID. Standard delegated user login restricts cross-tenant message posting.
              </span>
            </span>
          </h1>
          <p className="text-[10px] uppercase text-win-gray-600 dark:text-win-gray-400">Active session identity matrix.</p>
        </div>
        <div className="flex gap-2">
          <button
            type="button"
            title="View CSV guide and upload mapping"
            onClick={() => setGuideOpen(true)}
            disabled={importing}
            aria-busy={importing}
            className={toolButton}
          >
            {importing ? <SpinnerIcon className="size-3.5" /> : <UploadIcon className="size-3.5" />}
            Import CSV
          </button>
          <button type="button" onClick={autoMapByDomain} className={toolButton}>
            <WandIcon className="size-3.5" />
            Auto-Map
          </button>
        </div>
      </div>

      <div className="mb-2 flex items-center gap-2">
        <div className="flex gap-1" role="group" aria-label="Type filter">
          {TYPE_FILTERS.map((kind) => (
            <button
              key={kind}
              type="button"
              aria-pressed={typeFilter === kind}
              onClick={() => setTypeFilter(kind)}
              className={`rounded-win-sm px-2.5 py-1 text-[10px] font-black uppercase tracking-wider focus-visible:outline-2 focus-visible:outline-win-blue ${
                typeFilter === kind ? 'bg-win-blue text-white' : 'text-win-gray-700 hover:bg-win-gray-100 dark:text-win-gray-300 dark:hover:bg-win-gray-800'
              }`}
            >
              {kind === 'all' ? 'all' : `${kind}s`}
            </button>
          ))}
        </div>
        <label className="relative ml-auto block w-64">
          <SearchIcon className="pointer-events-none absolute left-2 top-1/2 size-3.5 -translate-y-1/2 text-win-gray-600" />
          <input
            type="search"
            aria-label="Search identity map"
            placeholder="Search identity map"
            value={search}
            onChange={(event) => setSearch(event.target.value)}
            className="w-full rounded-win-sm border border-win-gray-300 bg-white py-1.5 pl-7 pr-2 text-[12px] focus-visible:outline-2 focus-visible:outline-win-blue dark:border-win-gray-700 dark:bg-win-gray-900"
          />
        </label>
        <button
          type="button"
          title="Refresh Identity Map"
          aria-label="Refresh Identity Map"
          onClick={() => void loadIdentities()}
          disabled={loading}
          className={`${toolButton} px-2`}
        >
          <ResetIcon className={`size-3.5 ${loading ? 'animate-spin' : ''}`} />
        </button>
      </div>

      {notice && (
        <p role="status" data-testid="identity-notice" className="mb-2 text-[11px] font-bold text-win-gray-700 dark:text-win-gray-300">
          {notice}
        </p>
      )}

      <div className="relative min-h-0 flex-1 overflow-hidden rounded-win-md border border-win-gray-200 bg-white dark:border-win-gray-800 dark:bg-win-gray-900">
        <div className="h-full overflow-y-auto">
          <table className="w-full table-fixed text-left text-[12px]" data-testid="identity-table">
            <colgroup>
              <col className="w-10" />
              <col className="w-[50px]" />
              <col className="w-20" />
              <col />
              <col />
              <col className="w-[90px]" />
              <col className="w-[100px]" />
            </colgroup>
            <thead className="sticky top-0 z-10 bg-win-gray-50 text-[10px] font-black uppercase tracking-wider text-win-gray-700 dark:bg-win-gray-800 dark:text-win-gray-300">
              <tr>
                <th scope="col" className="px-3 py-2">
                  <input
                    type="checkbox"
                    aria-label="Select all identities"
                    className={checkbox}
                    checked={allSelected(rows)}
                    onChange={(event) => setAllSelected(event.target.checked)}
                  />
                </th>
                <th scope="col" className="py-2">SEQ</th>
                <th scope="col" className="py-2">Type</th>
                <th scope="col" className="py-2">Source Group / User</th>
                <th scope="col" className="py-2">Destination Group / User</th>
                <th scope="col" className="py-2">Status</th>
                <th scope="col" className="py-2">Actions</th>
              </tr>
            </thead>
            <tbody>
              {shown.map((row, index) => {
                const underEdit = editing?.id === row.id;
                const label = row.source || rowNumber(index);
                return (
                  <tr key={row.id} data-testid="identity-row" data-source={row.source} className="group border-t border-win-gray-100 hover:bg-win-gray-50 dark:border-win-gray-800 dark:hover:bg-win-gray-800/50">
                    <td className="px-3 py-2">
                      <input
                        type="checkbox"
                        aria-label={`Select ${label}`}
                        className={checkbox}
                        checked={row.selected !== false}
                        onChange={(event) => setSelected(row.id, event.target.checked)}
                      />
                    </td>
                    <td className="py-2 font-mono text-[11px] text-win-gray-600">{rowNumber(index)}</td>
                    <td className="py-2">
                      <span className={`rounded-win-xs px-1.5 py-0.5 text-[9px] font-black uppercase ${typeBadge(row.type)}`}>{row.type}</span>
                    </td>
                    {underEdit ? (
                      <>
                        <td className="py-1 pr-2">
                          <input
                            autoFocus
                            aria-label="Source account"
                            value={editing.source}
                            onChange={(event) => setEditing({ ...editing, source: event.target.value })}
                            onKeyDown={editKeys}
                            className="w-full rounded-win-sm border border-win-blue px-1.5 py-1 text-[12px] dark:bg-win-gray-900"
                          />
                        </td>
                        <td className="py-1 pr-2">
                          <input
                            aria-label="Destination account"
                            value={editing.destination}
                            onChange={(event) => setEditing({ ...editing, destination: event.target.value })}
                            onKeyDown={editKeys}
                            className="w-full rounded-win-sm border border-win-blue px-1.5 py-1 text-[12px] dark:bg-win-gray-900"
                          />
                        </td>
                      </>
                    ) : (
                      <>
                        <td className="truncate py-2 pr-2" title={row.source}>{row.source}</td>
                        <td className="py-2 pr-2">
                          <span className="flex min-w-0 items-center gap-1.5">
                            <span className="truncate" title={row.destination} data-testid="identity-destination">{row.destination}</span>
                            {hasKey(row) && (
                              <span className="flex shrink-0 items-center gap-0.5 rounded-win-xs bg-emerald-100 px-1 py-0.5 text-[8px] font-black uppercase text-emerald-700 dark:bg-emerald-900/40 dark:text-emerald-300">
                                <KeyIcon className="size-2.5" />
                                Key-Active
                              </span>
                            )}
                          </span>
                        </td>
                      </>
                    )}
                    <td className={`py-2 text-[10px] font-black uppercase ${statusColour(row.status)}`} data-testid="identity-status">{row.status}</td>
                    <td className="py-2">
                      {underEdit ? (
                        <span className="flex gap-1">
                          <button type="button" onClick={saveEdit} className="rounded-win-xs bg-win-blue px-2 py-0.5 text-[10px] font-black uppercase text-white focus-visible:outline-2 focus-visible:outline-offset-1 focus-visible:outline-win-blue">OK</button>
                          <button type="button" onClick={() => setEditing(null)} className="rounded-win-xs border border-win-gray-300 px-2 py-0.5 text-[10px] font-black uppercase focus-visible:outline-2 focus-visible:outline-win-blue dark:border-win-gray-700">ESC</button>
                        </span>
                      ) : (
                        <span className="flex gap-1 opacity-0 transition-opacity group-focus-within:opacity-100 group-hover:opacity-100">
                          <button
                            type="button"
                            aria-label={`Edit ${label}`}
                            onClick={() => setEditing({ id: row.id, source: row.source, destination: row.destination })}
                            className="rounded-win-xs px-1.5 py-0.5 text-[10px] font-black uppercase text-win-blue hover:bg-win-blue/10 focus-visible:outline-2 focus-visible:outline-win-blue"
                          >
                            Edit
                          </button>
                          <button
                            type="button"
                            aria-label={`Remove ${label}`}
                            onClick={() => removeRow(row.id)}
                            className="rounded-win-xs px-1.5 py-0.5 text-[10px] font-black uppercase text-red-600 hover:bg-red-50 focus-visible:outline-2 focus-visible:outline-win-blue dark:hover:bg-red-950"
                          >
                            DEL
                          </button>
                        </span>
                      )}
                    </td>
                  </tr>
                );
              })}
            </tbody>
          </table>
        </div>

        {loading ? (
          <div className="absolute inset-0 z-20 flex flex-col items-center justify-center gap-2 bg-white/70 backdrop-blur-sm dark:bg-win-gray-900/70" role="status" data-testid="identity-loading">
            <SpinnerIcon className="size-6 text-win-blue" />
            <span className="text-[11px] font-black uppercase tracking-wider">Retrieving Directory Data...</span>
          </div>
        ) : error !== null ? (
          <div className="absolute inset-x-0 bottom-0 top-9 z-20 flex flex-col items-center justify-center gap-2 bg-white p-6 text-center dark:bg-win-gray-900" role="alert" data-testid="identity-error">
            <WarningIcon className="size-8 text-red-600" />
            <span className="text-[12px] font-black">Error Fetching Identities</span>
            <span className="max-w-lg break-words text-[11px] text-win-gray-700 dark:text-win-gray-300" data-testid="identity-error-text">{error}</span>
          </div>
        ) : rows.length === 0 ? (
          <div className="absolute inset-x-0 bottom-0 top-9 z-20 flex flex-col items-center justify-center gap-2 p-6 text-center" data-testid="identity-empty">
            <UsersIcon className="size-8 text-win-gray-600" />
            <span className="text-[12px] font-black">No Identities Discovered</span>
            <span className="text-[11px] text-win-gray-700 dark:text-win-gray-300">The source directory returned 0 entries. You can manually add identities above.</span>
          </div>
        ) : null}
      </div>

      <div className="mt-2 flex gap-4 text-[10px] font-black uppercase tracking-wider" data-testid="identity-counters">
        <span>Nodes: {counts.nodes}</span>
        <span className="text-emerald-600">Validated: {counts.validated}</span>
        <span className="text-red-600">Errors: {counts.errors}</span>
      </div>

      <input ref={fileInput} type="file" accept=".csv" className="hidden" data-testid="csv-file-input" aria-label="CSV file of user mappings" onChange={(event) => void onFileChosen(event)} />
      <CsvImportGuideModal
        isOpen={guideOpen}
        onClose={() => setGuideOpen(false)}
        onDownloadTemplate={() => void downloadCsvTemplate()}
        onUpload={importMappingCsv}
        isImporting={importing}
      />
      <StepFooter onBack={onBack} onNext={next} nextDisabled={loading || error !== null} />
    </div>
  );
}
