// Main-pane view of the marketplace: pick a source, filter its files,
// preview one file's raw text and install files into the matching tool's
// location. The backend lists, downloads and installs; this view only keeps
// what the user sees and drops answers that arrive too late to matter.
import { useEffect, useMemo, useRef, useState } from 'react';
import { api } from '../bridge';
import { formatSize, counted, toolMeta } from '../lib/format';
import { failureText, fileExtension, filterMarketplaceSkills, installFilename } from '../lib/marketplace';
import type { MarketplaceSkill, MarketplaceSource, ToolMeta } from '../types';
import { ViewHeader } from './ViewHeader';
import '../styles/views.css';
import { Glyph, ToolIcon } from './Glyph';

export interface MarketplaceViewProps {
  tools: ToolMeta[];
  onClose: () => void;
  onInstalled: () => void;
}

export function MarketplaceView({ tools, onClose, onInstalled }: MarketplaceViewProps) {
  const [sources, setSources] = useState<MarketplaceSource[]>([]);
  const [selectedId, setSelectedId] = useState('');
  const [skills, setSkills] = useState<MarketplaceSkill[]>([]);
  const [filter, setFilter] = useState('');
  const [loading, setLoading] = useState(false);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [previewed, setPreviewed] = useState<MarketplaceSkill | null>(null);
  const [previewText, setPreviewText] = useState('');
  const [previewLoading, setPreviewLoading] = useState(false);
  const [installed, setInstalled] = useState<ReadonlySet<string>>(() => new Set());
  const [installing, setInstalling] = useState<string | null>(null);
  const [installError, setInstallError] = useState<string | null>(null);

  // Only the newest listing and the newest preview request may land.
  const loadSeq = useRef(0);
  const previewSeq = useRef(0);

  useEffect(() => {
    let live = true;
    api
      .GetMarketplaceSources()
      .then((list) => {
        if (!live) return;
        const l = list ?? [];
        setSources(l);
        if (l.length > 0) setSelectedId(l[0].id);
      })
      .catch(() => undefined);
    return () => {
      live = false;
    };
  }, []);

  function browse(sourceId: string, fallback: string): void {
    const seq = ++loadSeq.current;
    setLoading(true);
    setLoadError(null);
    api
      .BrowseMarketplace(sourceId)
      .then((list) => {
        if (seq === loadSeq.current) setSkills(list ?? []);
      })
      .catch((err: unknown) => {
        if (seq === loadSeq.current) setLoadError(failureText(err, fallback));
      })
      .finally(() => {
        if (seq === loadSeq.current) setLoading(false);
      });
  }

  useEffect(() => {
    if (!selectedId) return;
    setSkills([]);
    previewSeq.current++;
    setPreviewed(null);
    setPreviewText('');
    setPreviewLoading(false);
    browse(selectedId, 'Failed to fetch skills');
  }, [selectedId]);

  // A source change or unmount drops whatever is still in flight.
  useEffect(
    () => () => {
      loadSeq.current++;
      previewSeq.current++;
    },
    [],
  );

  function preview(skill: MarketplaceSkill): void {
    const seq = ++previewSeq.current;
    setPreviewed(skill);
    setPreviewLoading(true);
    setPreviewText('');
    api
      .PreviewMarketplaceSkill(skill.downloadUrl)
      .then((text) => {
        if (seq === previewSeq.current) setPreviewText(text ?? '');
      })
      .catch(() => {
        if (seq === previewSeq.current) setPreviewText('-- Failed to load preview --');
      })
      .finally(() => {
        if (seq === previewSeq.current) setPreviewLoading(false);
      });
  }

  async function install(skill: MarketplaceSkill): Promise<void> {
    const path = skill.path;
    setInstalling(path);
    setInstallError(null);
    try {
      await api.InstallMarketplaceSkill(skill.downloadUrl, skill.tool, installFilename(skill));
      setInstalled((prev) => new Set(prev).add(path));
      onInstalled();
    } catch (err) {
      setInstallError(failureText(err, 'Install failed'));
    } finally {
      // Another install started meanwhile keeps its label.
      setInstalling((cur) => (cur === path ? null : cur));
    }
  }

  const visible = useMemo(() => filterMarketplaceSkills(skills, filter), [skills, filter]);
  const source = sources.find((s) => s.id === selectedId);
  const meta = source ? toolMeta(source.tool, tools) : null;

  let body;
  if (loading) {
    body = (
      <div className="qb-centred" data-testid="marketplace-loading">
        Loading skills...
      </div>
    );
  } else if (loadError !== null) {
    body = (
      <div className="qb-centred" data-testid="marketplace-load-error">
        <span style={{ color: 'var(--red)' }}>{loadError}</span>
        <button className="qb-bordered-btn" data-testid="marketplace-retry" onClick={() => browse(selectedId, 'Failed to fetch')}>
          Retry
        </button>
      </div>
    );
  } else {
    let content;
    if (visible.length === 0) {
      content = (
        <div className="qb-centred" data-testid="marketplace-empty">
          {filter !== '' ? 'No matching skills' : 'No skills found in this source'}
        </div>
      );
    } else {
      content = (
        <>
          <div className="qb-mp-count" data-testid="marketplace-count">
            {counted(visible.length, 'skill')} available
          </div>
          {visible.map((s, i) => (
            <MarketplaceRow
              key={`${s.path}\u0000${i}`}
              skill={s}
              previewed={previewed?.path === s.path}
              installed={installed.has(s.path)}
              installing={installing === s.path}
              onPreview={preview}
              onInstall={(sk) => void install(sk)}
            />
          ))}
        </>
      );
    }
    body = <div className="qb-mp-list">{content}</div>;
  }

  return (
    <div className="qb-view" data-testid="marketplace-view">
      <ViewHeader testId="marketplace-view" glyph="diamond" title="Marketplace" onClose={onClose}>
        {meta && (
          <span className="qb-mp-tool" data-testid="marketplace-tool-badge" style={{ color: meta.color }}>
            <ToolIcon icon={meta.icon} />
            {meta.label}
          </span>
        )}
      </ViewHeader>
      <div className="qb-view-toolbar">
        <label htmlFor="qb-mp-source" style={{ fontSize: 12, color: 'var(--text-2)' }}>
          Source:
        </label>
        <select
          id="qb-mp-source"
          className="qb-input qb-mp-source"
          data-testid="marketplace-source"
          value={selectedId}
          onChange={(e) => setSelectedId(e.target.value)}
        >
          {sources.map((s) => (
            <option key={s.id} value={s.id}>
              {s.name}
            </option>
          ))}
        </select>
        <input
          className="qb-input"
          style={{ flex: 1 }}
          data-testid="marketplace-search"
          placeholder="Search skills..."
          value={filter}
          onChange={(e) => setFilter(e.target.value)}
        />
      </div>
      {installError !== null && (
        <div className="qb-mp-error" data-testid="marketplace-install-error">
          <span>{installError}</span>
          <button aria-label="Dismiss" data-testid="marketplace-install-error-dismiss" onClick={() => setInstallError(null)}>
            <Glyph name="close" size={10} />
          </button>
        </div>
      )}
      {body}
      {previewed && (
        <div className="qb-mp-preview" data-testid="marketplace-preview">
          <div className="qb-mp-preview-head">
            <span className="qb-mp-preview-label">Preview</span>
            <span style={{ fontFamily: 'var(--font-mono)', flex: 1 }}>{previewed.name}</span>
            <button
              data-testid="marketplace-preview-close"
              title="Close preview"
              aria-label="Close preview"
              onClick={() => {
                previewSeq.current++;
                setPreviewed(null);
                setPreviewText('');
                setPreviewLoading(false);
              }}
              style={{ background: 'none', border: 'none', color: 'var(--text-3)', cursor: 'pointer', fontSize: 13 }}
            >
              <Glyph name="close" size={10} />
            </button>
          </div>
          <div className="qb-mp-preview-body">
            {previewLoading ? (
              <span style={{ fontSize: 12, color: 'var(--text-3)' }}>Loading preview...</span>
            ) : (
              <pre data-testid="marketplace-preview-text">{previewText}</pre>
            )}
          </div>
        </div>
      )}
    </div>
  );
}

interface RowProps {
  skill: MarketplaceSkill;
  previewed: boolean;
  installed: boolean;
  installing: boolean;
  onPreview: (s: MarketplaceSkill) => void;
  onInstall: (s: MarketplaceSkill) => void;
}

function MarketplaceRow({ skill, previewed, installed, installing, onPreview, onInstall }: RowProps) {
  return (
    <div
      className="qb-mp-row"
      data-testid="marketplace-row"
      data-path={skill.path}
      data-previewed={previewed}
      onClick={() => onPreview(skill)}
    >
      <div style={{ flex: 1, minWidth: 0 }}>
        <div className="qb-mp-name">{skill.name}</div>
        <div className="qb-mp-meta">
          <span>{fileExtension(skill.path)}</span>
          {skill.size > 0 && <span>{formatSize(skill.size)}</span>}
        </div>
      </div>
      {installed ? (
        <span className="qb-mp-installed" title="Installed" data-testid="marketplace-installed">
          <Glyph name="check" size={11} /> Installed
        </span>
      ) : (
        <button
          className="qb-mp-install"
          data-testid="marketplace-install"
          disabled={installing}
          onClick={(e) => {
            e.stopPropagation();
            onInstall(skill);
          }}
        >
          {installing ? 'Installing...' : 'Install'}
        </button>
      )}
    </div>
  );
}
