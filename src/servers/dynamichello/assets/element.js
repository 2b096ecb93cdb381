// The management panel of a dynamichello tunnel: shows the tunnel's current message and changes
// or resets it through the tunnel's extension API.
export const tagName = "dynamichello-panel";

const STATUS_MS = 3000;

const PANEL_STYLE = new CSSStyleSheet();
PANEL_STYLE.replaceSync(`
  :host { display: block; font-family: var(--font-family, system-ui, sans-serif); color: var(--text-color, #1d2433); }
  .panel { padding: 1em; border: 1px solid var(--border-color, #d5d9e4); border-radius: 6px;
           background: var(--surface-color, #ffffff); max-width: 32em; }
  h3 { margin: 0 0 0.6em; font-size: 1.1em; }
  .row { display: flex; gap: 0.5em; }
  input { flex: 1; padding: 0.4em 0.6em; border: 1px solid var(--border-color, #d5d9e4); border-radius: 4px;
          background: var(--input-background, #fff); color: inherit; }
  button { padding: 0.4em 0.9em; border: 0; border-radius: 4px; cursor: pointer;
           background: var(--primary-color, #2f5bea); color: var(--primary-text-color, #fff); }
  button.secondary { background: var(--secondary-color, #8b93a7); }
  .status { min-height: 1.4em; margin-top: 0.6em; font-size: 0.9em; color: var(--success-color, #1f8a4c); }
  .status.error { color: var(--error-color, #c62828); }
`);

class DynamicHelloPanel extends HTMLElement {
  connectedCallback() {
    const id = this.getAttribute("tunnel-id");
    if (!id) {
      console.error("dynamichello-panel: missing tunnel-id attribute");
      return;
    }
    this.api = "/extensions/" + encodeURIComponent(id) + "/api/message";
    this.render();
    this.load();
  }

  render() {
    const root = this.shadowRoot || this.attachShadow({ mode: "open" });
    // A constructed sheet rather than a <style> element: the pages that show the panel forbid
    // inline styles without their nonce, which the element cannot know.
    root.adoptedStyleSheets = [PANEL_STYLE];
    root.innerHTML = `
      <div class="panel">
        <h3>Custom Message</h3>
        <div class="row">
          <input type="text" placeholder="Enter custom message">
          <button class="update">Update</button>
          <button class="reset secondary">Reset</button>
        </div>
        <div class="status" role="status"></div>
      </div>`;
    this.input = root.querySelector("input");
    this.statusLine = root.querySelector(".status");
    root.querySelector(".update").addEventListener("click", () => this.update());
    root.querySelector(".reset").addEventListener("click", () => this.reset());
  }

  show(text, isError) {
    this.statusLine.textContent = text;
    this.statusLine.classList.toggle("error", Boolean(isError));
    clearTimeout(this.statusTimer);
    this.statusTimer = setTimeout(() => {
      this.statusLine.textContent = "";
      this.statusLine.classList.remove("error");
    }, STATUS_MS);
  }

  async load() {
    try {
      const answer = await fetch(this.api, { credentials: "same-origin" });
      if (!answer.ok) throw new Error(String(answer.status));
      const body = await answer.json();
      this.input.value = typeof body.message === "string" ? body.message : "";
      return true;
    } catch (e) {
      this.show("Error loading message", true);
      return false;
    }
  }

  async update() {
    try {
      const answer = await fetch(this.api, {
        method: "POST",
        credentials: "same-origin",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ message: this.input.value }),
      });
      if (!answer.ok) throw new Error(String(answer.status));
      this.show("Updated successfully", false);
    } catch (e) {
      this.show("Update failed", true);
    }
  }

  async reset() {
    try {
      const answer = await fetch(this.api, { method: "DELETE", credentials: "same-origin" });
      if (!answer.ok) throw new Error(String(answer.status));
      await this.load();
      this.show("Reset successfully", false);
    } catch (e) {
      this.show("Reset failed", true);
    }
  }
}

if (!customElements.get(tagName)) customElements.define(tagName, DynamicHelloPanel);
