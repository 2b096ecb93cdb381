// A tunnel's management extension: its web component when the extension offers one
// (ui/element.js exporting a non-empty `tagName`), else its page in an inline frame.
import { useEffect, useRef, useState } from 'preact/hooks';

type Mode = { kind: 'loading' } | { kind: 'element'; tagName: string } | { kind: 'frame' };

function base(id: string): string {
  return '/extensions/' + encodeURIComponent(id) + '/ui';
}

async function loadTagName(id: string): Promise<string | null> {
  try {
    const mod = (await import(/* @vite-ignore */ base(id) + '/element.js')) as { tagName?: unknown };
    return typeof mod.tagName === 'string' && mod.tagName !== '' ? mod.tagName : null;
  } catch {
    return null;
  }
}

export function ExtensionView({ id }: { id: string }) {
  const [mode, setMode] = useState<Mode>({ kind: 'loading' });
  const host = useRef<HTMLDivElement>(null);

  useEffect(() => {
    let current = true;
    setMode({ kind: 'loading' });
    void loadTagName(id).then((tagName) => {
      if (current) setMode(tagName ? { kind: 'element', tagName } : { kind: 'frame' });
    });
    return () => {
      current = false;
    };
  }, [id]);

  useEffect(() => {
    const el = host.current;
    if (mode.kind !== 'element' || !el) return undefined;
    let child: HTMLElement;
    try {
      child = document.createElement(mode.tagName);
    } catch {
      // Not a name an element can have.
      setMode({ kind: 'frame' });
      return undefined;
    }
    child.setAttribute('tunnel-id', id);
    el.replaceChildren(child);
    return () => {
      el.replaceChildren();
    };
  }, [mode, id]);

  return (
    <div class="extension-view" data-testid="extension-view">
      {mode.kind === 'loading' && <p class="muted">Loading the extension…</p>}
      {mode.kind === 'element' && <div class="extension-host" ref={host} />}
      {mode.kind === 'frame' && (
        <iframe data-testid="extension-frame" class="extension-frame" src={base(id)} title="Tunnel extension" />
      )}
    </div>
  );
}
