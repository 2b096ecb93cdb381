CREATE TABLE IF NOT EXISTS dmarc_reports (
    id INTEGER PRIMARY KEY,
    org_name TEXT NOT NULL,
    email TEXT NOT NULL,
    extra_contact_info TEXT NOT NULL DEFAULT '',
    report_id TEXT NOT NULL,
    date_begin INTEGER NOT NULL,
    date_end INTEGER NOT NULL,
    metadata_errors TEXT,
    version TEXT NOT NULL DEFAULT '',
    policy_domain TEXT NOT NULL,
    policy_adkim TEXT NOT NULL DEFAULT '',
    policy_aspf TEXT NOT NULL DEFAULT '',
    policy_p TEXT NOT NULL,
    policy_sp TEXT NOT NULL DEFAULT '',
    policy_pct INTEGER NOT NULL DEFAULT 0,
    policy_fo TEXT NOT NULL DEFAULT '',
    received_at INTEGER NOT NULL,
    UNIQUE (org_name, report_id)
);

CREATE INDEX IF NOT EXISTS idx_dmarc_reports_domain ON dmarc_reports (policy_domain);
CREATE INDEX IF NOT EXISTS idx_dmarc_reports_date_begin ON dmarc_reports (date_begin);

CREATE TABLE IF NOT EXISTS dmarc_records (
    id INTEGER PRIMARY KEY,
    report_id INTEGER NOT NULL REFERENCES dmarc_reports (id) ON DELETE CASCADE,
    source_ip TEXT NOT NULL,
    count INTEGER NOT NULL,
    disposition TEXT NOT NULL,
    dkim_result TEXT NOT NULL,
    spf_result TEXT NOT NULL,
    reasons_json TEXT,
    envelope_to TEXT NOT NULL DEFAULT '',
    envelope_from TEXT NOT NULL DEFAULT '',
    header_from TEXT NOT NULL,
    auth_dkim_json TEXT,
    auth_spf_json TEXT
);

CREATE INDEX IF NOT EXISTS idx_dmarc_records_report_id ON dmarc_records (report_id);
CREATE INDEX IF NOT EXISTS idx_dmarc_records_source_ip ON dmarc_records (source_ip);
CREATE INDEX IF NOT EXISTS idx_dmarc_records_header_from ON dmarc_records (header_from);
CREATE INDEX IF NOT EXISTS idx_dmarc_records_disposition ON dmarc_records (disposition);
