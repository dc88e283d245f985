# 5.x: a module that includes this after its LOCAL_ settings gets libc++.
LOCAL_C_INCLUDES += external/libcxx/include
LOCAL_CPPFLAGS += -D_USING_LIBCXX -nostdinc++
LOCAL_SHARED_LIBRARIES += libc++
