! The simulation loop of simulation.c in Fortran: each rank writes the blocks it owns of
! every step, the commit is collective, and a dataset already there is appended to.
!
!     mpifort zem_writer.f90 simulation.f90 $(pkg-config --libs zem) -o simulation_f
!     mpirun -np 4 ./simulation_f OUT_DIR STEPS
program simulation
  use iso_c_binding
  use mpi
  use zem_writer
  implicit none
  type(c_ptr) :: w
  integer(c_int) :: dims(3) = [48, 40, 32], blk(3) = [16, 16, 16], origin(3), size(3)
  integer(c_int) :: first, count, start, ts, b, rc
  integer :: ierr, rank, x, y, z, steps
  character(len=1024) :: dir, arg
  real(c_float), allocatable :: values(:, :, :)

  call MPI_Init(ierr)
  call MPI_Comm_rank(MPI_COMM_WORLD, rank, ierr)
  call get_command_argument(1, dir)
  call get_command_argument(2, arg)
  read (arg, *) steps
  rc = zem_writer_open_mpi(w, int(MPI_COMM_WORLD, c_int), trim(dir) // c_null_char, &
       "sim" // c_null_char, "temperature" // c_null_char, dims, blk, 1d-3, &
       ZEM_WRITER_CREATE_OR_APPEND)
  if (rc /= ZEM_WRITER_OK) call fail("open")
  rc = zem_writer_rank_blocks(w, rank, first, count)
  rc = zem_writer_committed(w, start)
  do ts = start, start + steps - 1
    do b = first, first + count - 1
      rc = zem_writer_block_extent(w, b, origin, size)
      allocate(values(size(1), size(2), size(3)))
      do z = 1, size(3)
        do y = 1, size(2)
          do x = 1, size(1)
            values(x, y, z) = sin(0.1 * real(origin(1) + x - 1) + 0.2 * real(ts)) &
                 + 0.01 * real(origin(2) + y - 1) - 0.02 * real(origin(3) + z - 1)
          end do
        end do
      end do
      rc = zem_writer_write_block(w, ts, b, values, c_null_ptr)
      deallocate(values)
    end do
    if (zem_writer_commit(w, ts, 0.1d0 * ts) /= ZEM_WRITER_OK) call fail("commit")
  end do
  if (zem_writer_close(w) /= ZEM_WRITER_OK) call fail("close")
  call MPI_Finalize(ierr)

contains

  subroutine fail(what)
    character(len=*), intent(in) :: what
    character(kind=c_char), pointer :: text(:)
    integer :: n
    call c_f_pointer(zem_writer_last_error(), text, [4096])
    n = 0
    do while (text(n + 1) /= c_null_char)
      n = n + 1
    end do
    write (0, *) "simulation: ", what, ": ", text(1:n)
    call MPI_Abort(MPI_COMM_WORLD, 1, ierr)
  end subroutine
end program
