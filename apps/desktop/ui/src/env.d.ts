/// <reference types="svelte" />
/// <reference types="vite/client" />

declare const __VOXTERA_WORKER_ORIGIN__: string;
declare const __VOXTERA_WEBSITE_ORIGIN__: string;

interface VoxteraBridge {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (e: { event: string; payload: unknown }) => void): Promise<() => void>;
  readonly windowLabel: string;
}

interface Window {
  __VOXTERA__?: VoxteraBridge;
}
