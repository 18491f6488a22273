-- Optional: serves retrieval's lookup of a conversation's active messages in an organization.
CREATE INDEX ix_messages_conversation_organization_active
    ON messages (conversation_id, organization_id, is_active);
