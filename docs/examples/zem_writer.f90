! The C interface of the ZEM dataset writer (zem_writer_c.h) for Fortran, through
! ISO_C_BINDING. Strings are passed NUL-terminated (trim(s) // c_null_char); arrays of
! values are passed as they lie in memory (a Fortran array (nx, ny, nz) is x fastest, as
! the writer takes it); the communicator is the Fortran handle (MPI_COMM_WORLD of mpif.h
! or comm%MPI_VAL of mpi_f08).
module zem_writer
  use iso_c_binding
  implicit none
  integer(c_int), parameter :: ZEM_WRITER_OK = 0, ZEM_WRITER_CREATE = 0, &
       ZEM_WRITER_APPEND = 1, ZEM_WRITER_CREATE_OR_APPEND = 2, &
       ZEM_WRITER_PREFER_LEVELS = 16  ! a flag: ior(mode, ZEM_WRITER_PREFER_LEVELS)
  interface
    integer(c_int) function zem_writer_open_mpi(writer, comm, directory, name, varname, &
         dims, block, error_bound, mode) bind(c, name="zem_writer_open_mpi")
      import :: c_int, c_ptr, c_char, c_double
      type(c_ptr), intent(out) :: writer
      integer(c_int), value :: comm, mode
      character(kind=c_char), dimension(*), intent(in) :: directory, name, varname
      integer(c_int), dimension(3), intent(in) :: dims, block
      real(c_double), value :: error_bound
    end function
    integer(c_int) function zem_writer_rank_blocks(writer, rank, first, count) &
         bind(c, name="zem_writer_rank_blocks")
      import :: c_int, c_ptr
      type(c_ptr), value :: writer
      integer(c_int), value :: rank
      integer(c_int), intent(out) :: first, count
    end function
    integer(c_int) function zem_writer_block_extent(writer, block, origin, size) &
         bind(c, name="zem_writer_block_extent")
      import :: c_int, c_ptr
      type(c_ptr), value :: writer
      integer(c_int), value :: block
      integer(c_int), dimension(3), intent(out) :: origin, size
    end function
    integer(c_int) function zem_writer_committed(writer, count) &
         bind(c, name="zem_writer_committed")
      import :: c_int, c_ptr
      type(c_ptr), value :: writer
      integer(c_int), intent(out) :: count
    end function
    integer(c_int) function zem_writer_write_block(writer, ts, block, values, strides) &
         bind(c, name="zem_writer_write_block")
      import :: c_int, c_ptr, c_float
      type(c_ptr), value :: writer, strides
      integer(c_int), value :: ts, block
      real(c_float), dimension(*), intent(in) :: values
    end function
    integer(c_int) function zem_writer_write_box(writer, ts, box, origin, size, count) &
         bind(c, name="zem_writer_write_box")
      import :: c_int, c_ptr, c_float
      type(c_ptr), value :: writer
      integer(c_int), value :: ts
      real(c_float), dimension(*), intent(in) :: box
      integer(c_int), dimension(3), intent(in) :: origin, size
      integer(c_int), intent(out) :: count
    end function
    integer(c_int) function zem_writer_commit(writer, ts, time) bind(c, name="zem_writer_commit")
      import :: c_int, c_ptr, c_double
      type(c_ptr), value :: writer
      integer(c_int), value :: ts
      real(c_double), value :: time
    end function
    integer(c_int) function zem_writer_close(writer) bind(c, name="zem_writer_close")
      import :: c_int, c_ptr
      type(c_ptr), value :: writer
    end function
    type(c_ptr) function zem_writer_last_error() bind(c, name="zem_writer_last_error")
      import :: c_ptr
    end function
  end interface
end module zem_writer
