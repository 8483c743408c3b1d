// The shell's updater: check the signed feed, then download and install.
import { invokeCommand } from './core';

export interface PendingUpdate {
  version: string;
  currentVersion?: string;
  date?: string;
  body?: string;
}

/** The pending update, or null when the running version is the latest. */
export async function checkForUpdate(): Promise<PendingUpdate | null> {
  const found = await invokeCommand<PendingUpdate | null>('framework:updater.check');
  if (!found || typeof found !== 'object' || typeof found.version !== 'string') return null;
  return found;
}

export const downloadAndInstallUpdate = () => invokeCommand<null>('framework:updater.download_and_install');
