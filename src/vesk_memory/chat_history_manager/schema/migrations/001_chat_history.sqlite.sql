-- The chat-history tables on SQLite. The manager never creates tables: apply this once.
CREATE TABLE messages (
    id VARCHAR NOT NULL,
    conversation_id VARCHAR,
    organization_id VARCHAR,
    role VARCHAR,
    content VARCHAR,
    parent_id VARCHAR,
    created_time DATETIME,
    is_active BOOLEAN,
    feedback VARCHAR,
    source VARCHAR,
    metadata_ VARCHAR,
    PRIMARY KEY (id)
);

CREATE TABLE conversations (
    id VARCHAR NOT NULL,
    user_id VARCHAR,
    chatbot_id VARCHAR,
    organization_id VARCHAR,
    title VARCHAR,
    created_time DATETIME,
    updated_time DATETIME,
    is_active BOOLEAN,
    is_anonymized BOOLEAN,
    old_username VARCHAR,
    metadata_ VARCHAR,
    PRIMARY KEY (id)
);
