-- Optional: numbers messages in insertion order, which orders messages that carry the same
-- created_time (a coarse or fixed clock) as they were written. Retrieval uses the column where
-- the table has it and orders such messages by id where it does not.
-- Rows already stored are numbered in the order the table holds them.
ALTER TABLE messages ADD COLUMN insertion_order BIGINT GENERATED ALWAYS AS IDENTITY;
