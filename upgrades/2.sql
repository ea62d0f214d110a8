-- Version 2: moderators and suspended accounts, edited and deleted posts.
-- Every account starts as a member in good standing and every post as
-- never edited; schema.sql creates the same columns in a new file.
ALTER TABLE Users ADD COLUMN moderator INTEGER NOT NULL DEFAULT 0;
ALTER TABLE Users ADD COLUMN suspended INTEGER NOT NULL DEFAULT 0;
ALTER TABLE Threads ADD COLUMN edited INTEGER;
ALTER TABLE Replies ADD COLUMN edited INTEGER;
ALTER TABLE Replies ADD COLUMN deleted INTEGER NOT NULL DEFAULT 0;
