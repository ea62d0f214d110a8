-- Version 6: no change. The number was kept free while two schema
-- changes (versions 5 and 7) were made side by side; the step keeps the
-- row of steps unbroken.
SELECT 1;
