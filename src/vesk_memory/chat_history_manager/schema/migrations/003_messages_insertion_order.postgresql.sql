-- Numbers messages in insertion order, which orders the user row and the reply of one exchange
-- when both carry the same created_time (a coarse or fixed clock). Required by retrieval.
-- Rows already stored are numbered in the order the table holds them.
ALTER TABLE messages ADD COLUMN insertion_order BIGINT GENERATED ALWAYS AS IDENTITY;
