// Serves dist/ under the pages' policy (see ../e2e/support.mjs) and prints the origin.
import { startServer } from '../e2e/support.mjs';

const server = await startServer();
console.log(server.origin);
process.on('SIGTERM', () => server.close().then(() => process.exit(0)));
