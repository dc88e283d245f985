kq_class := EXECUTABLES
include build/core/record.mk
