-- Subscriber database: the tables the daemon reads and writes. Plain SQL that both sqlite3 and
-- psql run unchanged. Stored passwords are binary (DES cipher text); byte counters are 64-bit.
-- A subscriber row needs its password and its status: NULL in either makes the subscriber
-- unusable, so both are NOT NULL here (a database made before keeps working: NULL there reads
-- as no password and as not active).

CREATE TABLE QXREALM (
    REALM_ID    VARCHAR(18)  NOT NULL PRIMARY KEY,
    REALM_NAME  VARCHAR(253) NOT NULL UNIQUE
);

CREATE TABLE QXDEALS (
    DEAL_ID           VARCHAR(18) NOT NULL PRIMARY KEY,
    DEAL_AUTH_ATTR_ID VARCHAR(18),
    USE_AUTH_ATTR     CHAR(1)
);

CREATE TABLE QXAUTHUSER (
    USER_ID                 VARCHAR(18)  NOT NULL PRIMARY KEY,
    USERNAME                VARCHAR(253) NOT NULL,
    REALM_ID                VARCHAR(18)  NOT NULL REFERENCES QXREALM (REALM_ID),
    -- Stored bytes must come back as they went in. PostgreSQL keeps them in BYTEA; SQLite
    -- would give a column of that name numeric affinity and turn the text '007' into 7, so it
    -- gets BLOB, which keeps every value as given. The two databases read this line
    -- differently on purpose: PostgreSQL nests block comments and sees only BYTEA, SQLite
    -- ends the comment at the first */ and skips the rest of the line from --.
    PASSWORD /* /* */ BLOB -- */ BYTEA
                            NOT NULL,
    ACT_STATUS              INTEGER      NOT NULL,
    AUTH_ATTR_ID            VARCHAR(18),
    NUM_CONCURRENT_SESSIONS INTEGER,
    DEAL_AUTH_ATTR_ID       VARCHAR(18),
    USE_AUTH_ATTR           CHAR(1)
);
CREATE UNIQUE INDEX QXAUTHUSER_LOGIN ON QXAUTHUSER (USERNAME, REALM_ID);

CREATE TABLE QXSUBSCRIBER (
    USER_ID   VARCHAR(18) NOT NULL PRIMARY KEY,
    PARENT_ID VARCHAR(18)
);

CREATE TABLE CUST_ORDER (
    CUST_ORDER_ID VARCHAR(18)  NOT NULL PRIMARY KEY,
    USER_ID       VARCHAR(18)  NOT NULL,
    DEAL_ID       VARCHAR(18)  NOT NULL,
    ORDER_STATE   INTEGER,
    AUTH_STATUS   CHAR(1),
    HURL_RADIUS   VARCHAR(252)
);

CREATE TABLE ACTIVE_SESSION (
    USER_ID    VARCHAR(18),
    NAS_IP     VARCHAR(15)  NOT NULL,
    NAS_PORT   INTEGER,
    SESSION_ID VARCHAR(253),
    USER_IP    VARCHAR(15),
    USERNAME   VARCHAR(253),
    REALM_NAME VARCHAR(253),
    START_TIME TIMESTAMP,
    SPEED      INTEGER
);
CREATE INDEX ACTIVE_SESSION_NAS ON ACTIVE_SESSION (NAS_IP, NAS_PORT);
CREATE INDEX ACTIVE_SESSION_USER ON ACTIVE_SESSION (USER_ID);
-- An Accounting-Start looks its session up before adding a row for it.
CREATE INDEX ACTIVE_SESSION_SESSION ON ACTIVE_SESSION (NAS_IP, SESSION_ID);

CREATE TABLE DCUSERSESSIONLOG (
    USER_ID            VARCHAR(18) NOT NULL,
    PARENT_ID          VARCHAR(18) NOT NULL,
    LOGON_TIME         CHAR(6)     NOT NULL,
    SESSION_LENGTH     INTEGER     NOT NULL,
    USER_IP            VARCHAR(15),
    NAS_IP             VARCHAR(15),
    DIAL_IN_PHONE      VARCHAR(253),
    CALLING_STATION_ID VARCHAR(253),
    SESSION_ID         VARCHAR(253),
    LOGON_DATE         TIMESTAMP   NOT NULL,
    USERNAME           VARCHAR(253),
    REALM_NAME         VARCHAR(253),
    NUM_INPUT_BYTES    BIGINT,
    NUM_INPUT_PKTS     BIGINT,
    NUM_OUTPUT_BYTES   BIGINT,
    NUM_OUTPUT_PKTS    BIGINT,
    ENTRY_DATE         TIMESTAMP
);
-- A Stop looks for its usage row before writing one (a copy of it must add none), and a Start
-- for the usage row of its session. A database made without this index works, scanning the
-- table instead.
CREATE INDEX DCUSERSESSIONLOG_SESSION ON DCUSERSESSIONLOG (NAS_IP, SESSION_ID);

-- Requests that wrote rows, by their key, with the answer they got: a copy of one that
-- reaches any daemon of the database, also after a restart, is answered the same and writes
-- nothing. Keys older than half an hour are dropped. A database made without this table
-- works, without that protection (the daemon says so at start).
CREATE TABLE RECORDED_REQUEST (
    REQUEST_KEY CHAR(32)      NOT NULL PRIMARY KEY,
    RECORDED_AT BIGINT        NOT NULL,
    ANSWER      VARCHAR(8192) NOT NULL
);
CREATE INDEX RECORDED_REQUEST_AGE ON RECORDED_REQUEST (RECORDED_AT);
