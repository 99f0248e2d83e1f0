import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import './index.css';
import { appStorage } from './storage/appStorage';
import { ThemeProvider } from './state/ThemeContext';
import { MigrationProvider } from './state/MigrationContext';
import { AppShell } from './components/AppShell';

// Secrets an earlier version left in local storage move to memory before anything reads them.
appStorage.moveStoredSecrets();

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <ThemeProvider>
      <MigrationProvider>
        <AppShell />
      </MigrationProvider>
    </ThemeProvider>
  </StrictMode>,
);
