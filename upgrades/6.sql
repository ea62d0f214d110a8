-- Version 6: no change here; the number belongs to a schema change made
-- beside this one, and the file keeps the row of steps unbroken until it
-- comes.
SELECT 1;
