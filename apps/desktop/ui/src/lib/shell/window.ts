// Window operations of the calling window (granted framework operations).
import { invokeCommand, listenEvent, type Unlisten } from './core';

export const showWindow = () => invokeCommand<null>('framework:window.show');
export const closeWindow = () => invokeCommand<null>('framework:window.close');
export const minimizeWindow = () => invokeCommand<null>('framework:window.minimize');
export const toggleMaximizeWindow = () => invokeCommand<null>('framework:window.toggle_maximize');
export const isWindowMaximized = async () => (await invokeCommand<boolean>('framework:window.is_maximized')) === true;
export const startWindowDragging = () => invokeCommand<null>('framework:window.start_dragging');
export const onWindowResized = (handler: () => void): Promise<Unlisten> =>
  listenEvent('framework:window-resized', () => handler());

const NO_DRAG = 'button, a, input, textarea, select, [data-no-drag]';

/** Primary-button presses on a drag area start a window drag, except on controls. */
export function dragOnMouseDown(event: MouseEvent): void {
  if (event.button !== 0) return;
  const target = event.target as Element | null;
  if (target && typeof target.closest === 'function' && target.closest(NO_DRAG)) return;
  startWindowDragging().catch(() => {});
}
