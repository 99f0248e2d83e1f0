// Start-with-session switch. Loaded on demand by the workloads step, so it is a chunk of its own.
import { invoke } from './ipc';

export const enable = () => invoke<void>('plugin:autostart|enable');
export const disable = () => invoke<void>('plugin:autostart|disable');
export const isEnabled = () => invoke<boolean>('plugin:autostart|is_enabled');
