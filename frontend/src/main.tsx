// Entry: fonts and the global stylesheet, then the shell inside the error
// boundary, in strict mode, on #root.
import './lib/startMark';
import '@fontsource/ibm-plex-sans/400.css';
import '@fontsource/ibm-plex-sans/500.css';
import '@fontsource/ibm-plex-sans/600.css';
import '@fontsource/ibm-plex-mono/400.css';
import '@fontsource/ibm-plex-mono/500.css';
import '@fontsource/ibm-plex-mono/600.css';
import './styles/global.css';

import { StrictMode } from 'react';
import { flushSync } from 'react-dom';
import { createRoot } from 'react-dom/client';
import { AppShell } from './components/AppShell';
import { ErrorBoundary } from './components/ErrorBoundary';

const root = document.getElementById('root');
if (root) {
  // Rendered while this script runs, not in a later task: with the window's
  // first data the list is in the document before the page's load ends.
  performance.mark('qb-render');
  const r = createRoot(root);
  flushSync(() =>
    r.render(
      <StrictMode>
        <ErrorBoundary>
          <AppShell />
        </ErrorBoundary>
      </StrictMode>,
    ),
  );
  performance.mark('qb-rendered');
  requestAnimationFrame(() => performance.mark('qb-first-frame'));
}
