import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from 'react';
import { appStorage } from '../storage/appStorage';

export interface ThemeContextValue {
  theme: string;
  toggleTheme: () => void;
  setTheme: (theme: string) => void;
}

const ThemeContext = createContext<ThemeContextValue | undefined>(undefined);

function initialTheme(): string {
  const stored = appStorage.getItem('theme');
  if (stored) return stored;
  const prefersDark = typeof window !== 'undefined' && window.matchMedia?.('(prefers-color-scheme: dark)').matches;
  return prefersDark ? 'dark' : 'light';
}

export function ThemeProvider({ children }: { children: ReactNode }) {
  const [theme, setTheme] = useState(initialTheme);

  // The style sheet's dark rules hang off the root element's class; the stored value wins over the
  // system preference from the second start on.
  useEffect(() => {
    console.log('Applying theme:', theme);
    const root = document.documentElement;
    root.classList.remove('light', 'dark');
    try {
      root.classList.add(theme);
    } catch (error) {
      // A stored value that cannot be a class name (it holds a space) leaves the light rules.
      console.error('Cannot apply theme', theme, error);
    }
    console.log('Root classes:', root.className);
    appStorage.setItem('theme', theme);
  }, [theme]);

  const toggleTheme = useCallback(() => setTheme((current) => (current === 'light' ? 'dark' : 'light')), []);
  const value = useMemo(() => ({ theme, toggleTheme, setTheme }), [theme, toggleTheme]);
  return <ThemeContext.Provider value={value}>{children}</ThemeContext.Provider>;
}

export function useTheme(): ThemeContextValue {
  const value = useContext(ThemeContext);
  if (!value) throw new Error('useTheme must be used within a ThemeProvider');
  return value;
}
