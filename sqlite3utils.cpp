/*
** The statement helper: prepares the first statement of an SQL text and
** binds each tagged argument with the bind call that keeps its value
** intact (unsigned ints widen to 64 bits so they stay positive). On any
** failure nothing is left open and the caller's statement pointer is not
** written.
*/
#include "sqlite3utils.h"

#include <stdio.h>

static void report_failure(sqlite3 *db, const char *file, int line)
{
    fprintf(stderr, "Failed to prepare statement: %s (%s:%d)\n", sqlite3_errmsg(db), file, line);
}

static int bind_one(sqlite3_stmt *stmt, int index, const VArg *arg)
{
    switch (arg->type) {
    case VARG_TYPE_C:   return sqlite3_bind_text(stmt, index, &arg->c, 1, SQLITE_TRANSIENT);
    case VARG_TYPE_S:   return sqlite3_bind_int(stmt, index, arg->s);
    case VARG_TYPE_SS:  return sqlite3_bind_int(stmt, index, arg->ss);
    case VARG_TYPE_I:   return sqlite3_bind_int(stmt, index, arg->i);
    case VARG_TYPE_SI:  return sqlite3_bind_int(stmt, index, arg->si);
    case VARG_TYPE_L:   return sqlite3_bind_int64(stmt, index, arg->l);
    case VARG_TYPE_LL:  return sqlite3_bind_int64(stmt, index, arg->ll);
    case VARG_TYPE_SL:  return sqlite3_bind_int64(stmt, index, arg->sl);
    case VARG_TYPE_SLL: return sqlite3_bind_int64(stmt, index, arg->sll);
    case VARG_TYPE_SC:  return sqlite3_bind_int(stmt, index, arg->sc);
    case VARG_TYPE_UC:  return sqlite3_bind_int(stmt, index, arg->uc);
    case VARG_TYPE_US:  return sqlite3_bind_int(stmt, index, arg->us);
    case VARG_TYPE_B:   return sqlite3_bind_int(stmt, index, arg->b ? 1 : 0);
    case VARG_TYPE_UI:  return sqlite3_bind_int64(stmt, index, (sqlite3_int64)arg->ui);
    case VARG_TYPE_UL:  return sqlite3_bind_int64(stmt, index, (sqlite3_int64)arg->ul);
    case VARG_TYPE_ULL: return sqlite3_bind_int64(stmt, index, (sqlite3_int64)arg->ull);
    case VARG_TYPE_F:   return sqlite3_bind_double(stmt, index, (double)arg->f);
    case VARG_TYPE_D:   return sqlite3_bind_double(stmt, index, arg->d);
    case VARG_TYPE_STR:
        /* An empty view may have a null pointer, which SQLite would bind as
        ** NULL; it is the empty text. */
        return sqlite3_bind_text(stmt, index, arg->str.ptr ? arg->str.ptr : "", arg->str.len,
                                 SQLITE_STATIC);
    }
    return SQLITE_MISUSE;
}

int sqlite3utils_prepare_impl(sqlite3 *db, sqlite3_stmt **pstmt, const char *fmt, VArgs args)
{
    sqlite3_stmt *stmt;
    int code = sqlite3_prepare_v2(db, fmt, -1, &stmt, nullptr);
    if (code != SQLITE_OK) {
        report_failure(db, __FILE__, __LINE__);
        return code;
    }
    for (int i = 0; i < args.len; i++) {
        code = bind_one(stmt, i + 1, &args.ptr[i]);
        if (code != SQLITE_OK) {
            report_failure(db, __FILE__, __LINE__);
            sqlite3_finalize(stmt);
            return code;
        }
    }
    *pstmt = stmt;
    return SQLITE_OK;
}
