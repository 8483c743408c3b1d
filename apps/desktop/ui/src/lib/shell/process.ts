import { invokeCommand } from './core';

/** Restarts the application (after an update was installed). */
export const relaunch = () => invokeCommand<null>('framework:process.restart');
