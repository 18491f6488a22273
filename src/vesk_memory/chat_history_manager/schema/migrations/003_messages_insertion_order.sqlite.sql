-- Optional: numbers messages in insertion order, which orders messages that carry the same
-- created_time (a coarse or fixed clock) as they were written. Retrieval uses the column where
-- the table has it and orders such messages by id where it does not.
-- Rows already stored are numbered by rowid. New rows take one more than the highest number,
-- not their rowid: VACUUM may renumber rowids, never these.
ALTER TABLE messages ADD COLUMN insertion_order INTEGER;
UPDATE messages SET insertion_order = rowid;
CREATE INDEX ix_messages_insertion_order ON messages (insertion_order);
CREATE TRIGGER messages_insertion_order AFTER INSERT ON messages
BEGIN
    UPDATE messages
       SET insertion_order = (SELECT COALESCE(MAX(insertion_order), 0) + 1 FROM messages)
     WHERE rowid = NEW.rowid;
END;
