CREATE TABLE IF NOT EXISTS tlsrpt_reports (
    id INTEGER PRIMARY KEY,
    org_name TEXT NOT NULL,
    report_id TEXT NOT NULL,
    contact_info TEXT NOT NULL DEFAULT '',
    date_begin_raw TEXT NOT NULL,
    date_end_raw TEXT NOT NULL,
    date_begin_unix INTEGER NOT NULL,
    date_end_unix INTEGER NOT NULL,
    received_at INTEGER NOT NULL,
    UNIQUE (org_name, report_id)
);

CREATE INDEX IF NOT EXISTS idx_tlsrpt_reports_date_begin_unix ON tlsrpt_reports (date_begin_unix);

CREATE TABLE IF NOT EXISTS tlsrpt_policies (
    id INTEGER PRIMARY KEY,
    report_id INTEGER NOT NULL REFERENCES tlsrpt_reports (id) ON DELETE CASCADE,
    policy_type TEXT NOT NULL,
    policy_domain TEXT NOT NULL,
    policy_string_json TEXT,
    mx_host_json TEXT,
    total_success_count INTEGER NOT NULL,
    total_failure_count INTEGER NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_tlsrpt_policies_report_id ON tlsrpt_policies (report_id);
CREATE INDEX IF NOT EXISTS idx_tlsrpt_policies_policy_domain ON tlsrpt_policies (policy_domain);

CREATE TABLE IF NOT EXISTS tlsrpt_failures (
    id INTEGER PRIMARY KEY,
    policy_id INTEGER NOT NULL REFERENCES tlsrpt_policies (id) ON DELETE CASCADE,
    result_type TEXT NOT NULL,
    sending_mta_ip TEXT NOT NULL DEFAULT '',
    receiving_mx_hostname TEXT NOT NULL DEFAULT '',
    receiving_mx_helo TEXT NOT NULL DEFAULT '',
    receiving_ip TEXT NOT NULL DEFAULT '',
    failed_session_count INTEGER NOT NULL,
    additional_information TEXT NOT NULL DEFAULT '',
    failure_reason_code TEXT NOT NULL DEFAULT ''
);

CREATE INDEX IF NOT EXISTS idx_tlsrpt_failures_policy_id ON tlsrpt_failures (policy_id);
CREATE INDEX IF NOT EXISTS idx_tlsrpt_failures_reason_code ON tlsrpt_failures (failure_reason_code);
CREATE INDEX IF NOT EXISTS idx_tlsrpt_failures_mx_hostname ON tlsrpt_failures (receiving_mx_hostname);
