import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type Dispatch, type ReactNode, type SetStateAction } from 'react';
import { appStorage } from '../storage/appStorage';
import type { CredentialForm } from '../data/credentials';
import type { AdvancedOptions, Workloads } from '../data/workloads';
import type { IdentityRow } from '../data/identityMap';

/** One row of the identity map as the run step sends it. */
export type MappedUser = IdentityRow;

type Text = string | null;

export interface MigrationContextValue {
  selectedSource: Text;
  setSource: (value: Text | undefined) => void;
  selectedDestination: Text;
  setDestination: (value: Text | undefined) => void;
  sourceCredentials: CredentialForm;
  setSourceCredentials: (value: CredentialForm) => void;
  destCredentials: CredentialForm;
  setDestCredentials: (value: CredentialForm) => void;
  sourceSessionToken: Text;
  setSourceSessionToken: (value: Text | undefined) => void;
  destSessionToken: Text;
  setDestSessionToken: (value: Text | undefined) => void;
  workloads: Workloads | Record<string, never>;
  setWorkloads: Dispatch<SetStateAction<Workloads | Record<string, never>>>;
  advancedOptions: AdvancedOptions | Record<string, never>;
  setAdvancedOptions: Dispatch<SetStateAction<AdvancedOptions | Record<string, never>>>;
  mappedUsers: MappedUser[];
  setMappedUsers: Dispatch<SetStateAction<MappedUser[]>>;
  migrationId: Text;
  setMigrationId: (value: Text | undefined) => void;
}

const MigrationContext = createContext<MigrationContextValue | undefined>(undefined);

function parseForm(text: string): CredentialForm {
  const value: unknown = JSON.parse(text);
  if (!value || typeof value !== 'object' || Array.isArray(value)) throw new Error('stored credentials are not a JSON object');
  return value as CredentialForm;
}

function storeText(key: string, value: Text | undefined) {
  if (value) appStorage.setItem(key, value);
  else appStorage.removeItem(key);
}

export function MigrationProvider({ children }: { children: ReactNode }) {
  const [selectedSource, setSelectedSource] = useState<Text>('m365');
  const [selectedDestination, setSelectedDestination] = useState<Text>('gsuite');
  const [sourceCredentials, setSourceCreds] = useState<CredentialForm>({});
  const [destCredentials, setDestCreds] = useState<CredentialForm>({});
  const [sourceSessionToken, setSourceToken] = useState<Text>(null);
  const [destSessionToken, setDestToken] = useState<Text>(null);
  const [workloads, setWorkloads] = useState<Workloads | Record<string, never>>({});
  const [advancedOptions, setAdvancedOptions] = useState<AdvancedOptions | Record<string, never>>({});
  const [mappedUsers, setMappedUsers] = useState<MappedUser[]>([]);
  const [migrationId, setMigrationIdState] = useState<Text>(null);

  // Loaded once, straight into the fields (nothing is written back). The first stored text that is
  // not JSON ends the load; the fields after it keep their initial values.
  const loaded = useRef(false);
  useEffect(() => {
    if (loaded.current) return;
    loaded.current = true;
    try {
      const read = (key: string) => appStorage.getItem(key) || null;
      const source = read('selectedSource');
      if (source) setSelectedSource(source);
      const destination = read('selectedDestination');
      if (destination) setSelectedDestination(destination);
      const sourceToken = read('sourceSessionToken');
      if (sourceToken) setSourceToken(sourceToken);
      const destToken = read('destSessionToken');
      if (destToken) setDestToken(destToken);
      const sourceCreds = read('sourceCredentials');
      if (sourceCreds) setSourceCreds(parseForm(sourceCreds));
      const destCreds = read('destCredentials');
      if (destCreds) setDestCreds(parseForm(destCreds));
      const id = read('migrationId');
      if (id) setMigrationIdState(id);
    } catch (error) {
      console.error('Failed to load migration state from localStorage:', error);
    }
  }, []);

  const setSource = useCallback((value: Text | undefined) => {
    setSelectedSource(value || null);
    storeText('selectedSource', value);
  }, []);
  const setDestination = useCallback((value: Text | undefined) => {
    setSelectedDestination(value || null);
    storeText('selectedDestination', value);
  }, []);
  const setSourceSessionToken = useCallback((value: Text | undefined) => {
    setSourceToken(value || null);
    storeText('sourceSessionToken', value);
  }, []);
  const setDestSessionToken = useCallback((value: Text | undefined) => {
    setDestToken(value || null);
    storeText('destSessionToken', value);
  }, []);
  const setMigrationId = useCallback((value: Text | undefined) => {
    setMigrationIdState(value || null);
    storeText('migrationId', value);
  }, []);
  const setSourceCredentials = useCallback((value: CredentialForm) => {
    setSourceCreds(value);
    appStorage.setItem('sourceCredentials', JSON.stringify(value ?? {}));
  }, []);
  const setDestCredentials = useCallback((value: CredentialForm) => {
    setDestCreds(value);
    appStorage.setItem('destCredentials', JSON.stringify(value ?? {}));
  }, []);

  const value = useMemo<MigrationContextValue>(
    () => ({
      selectedSource, setSource,
      selectedDestination, setDestination,
      sourceCredentials, setSourceCredentials,
      destCredentials, setDestCredentials,
      sourceSessionToken, setSourceSessionToken,
      destSessionToken, setDestSessionToken,
      workloads, setWorkloads,
      advancedOptions, setAdvancedOptions,
      mappedUsers, setMappedUsers,
      migrationId, setMigrationId,
    }),
    [selectedSource, selectedDestination, sourceCredentials, destCredentials, sourceSessionToken, destSessionToken,
      workloads, advancedOptions, mappedUsers, migrationId, setSource, setDestination, setSourceCredentials,
      setDestCredentials, setSourceSessionToken, setDestSessionToken, setMigrationId],
  );
  return <MigrationContext.Provider value={value}>{children}</MigrationContext.Provider>;
}

export function useMigration(): MigrationContextValue {
  const value = useContext(MigrationContext);
  if (!value) throw new Error('useMigration must be used within a MigrationProvider');
  return value;
}
