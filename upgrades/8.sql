-- Version 8: names that look alike. Each account gets the key of what its
-- name looks like (the confusable skeleton of the case-folded NFC name),
-- which a unique index keeps apart. Plain SQL cannot compute it: the forum
-- fills the keys at its next start and names on standard error each
-- account whose name looks like an older one's (that account keeps its
-- name and no key; nothing is deleted). schema.sql creates the same in a
-- new file.

ALTER TABLE Users ADD COLUMN name_key TEXT;
CREATE UNIQUE INDEX UsersByNameKey ON Users(name_key) WHERE name_key IS NOT NULL;
