DROP TABLE import_duplicates;
