-- Version 11: each session keeps a short description of the browser and
-- system it was opened from ("Firefox on Linux", forum/sessions.h), made
-- at log-in from a fixed table of words, never the User-Agent header
-- itself, so that the settings page tells a member's sessions apart.
-- Sessions opened before this step have none (''). schema.sql creates
-- the same in a new file.
ALTER TABLE Sessions ADD COLUMN agent TEXT NOT NULL DEFAULT '';
