// Addresses carried by the build (never the configured transcription endpoint).
export const WORKER_ORIGIN: string = __VOXTERA_WORKER_ORIGIN__;
export const WEBSITE_ORIGIN: string = __VOXTERA_WEBSITE_ORIGIN__;

/** A full URL for open_external_url: paths are placed under the maker's web site. */
export function externalUrl(pathOrUrl: string): string {
  if (pathOrUrl.startsWith('http')) return pathOrUrl;
  return WEBSITE_ORIGIN + (pathOrUrl.startsWith('/') ? pathOrUrl : `/${pathOrUrl}`);
}
